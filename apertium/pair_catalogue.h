// The catalogue of Apertium pairs that Debian packages (apertium/apertium-pairs.tsv,
// compiled into the binary; scripts/update-pair-catalogue.sh regenerates it).
// A pair found here but not installed is "supported": apt-get install would
// bring it. Immutable once built, so any thread may read it.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>

namespace lumaglot {

class PairCatalogue {
 public:
  // Lines of "mode<TAB>package"; '#' starts a comment line. Lines whose mode
  // is not a pair of two languages are skipped.
  static PairCatalogue parse(std::string_view tsv);

  // The package of the most specific catalogued mode for the pair, or empty.
  std::string packageFor(std::string_view sourceCode, std::string_view targetCode) const;
  // The canonical codes of every base language of a catalogued mode.
  const std::set<std::string>& languageCodes() const { return codes; }
  std::size_t size() const { return packages.size(); }

 private:
  std::map<std::string, std::string> packages;  // mode key -> package
  std::set<std::string> codes;
};

// The catalogue built into the binary.
const PairCatalogue& debianPairCatalogue();

}  // namespace lumaglot
