/*
 * Builds a lookup table from tab-separated text in one pass and answers pair queries from it. Keys
 * are made by the same parser as for installed mode files, so both are searched with the same
 * candidate keys.
 */
#include "apertium/pair_catalogue.h"

#include "apertium/apertium_languages.h"
#include "apertium/mode_file.h"

namespace lumaglot {

// Defined in the source file that the build generates from apertium/apertium-pairs.tsv.
extern const char* const APERTIUM_PAIR_CATALOGUE_TSV;

PairCatalogue PairCatalogue::parse(std::string_view tsv) {
  PairCatalogue catalogue;
  while (!tsv.empty()) {
    const std::size_t end = tsv.find('\n');
    // Without a final newline end is npos, and substr then takes the whole rest.
    std::string_view line = tsv.substr(0, end);
    tsv = end == std::string_view::npos ? std::string_view{} : tsv.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    const std::size_t tab = line.find('\t');
    if (tab == std::string_view::npos) continue;
    std::optional<ModeName> name = parseModeName(line.substr(0, tab));
    if (!name) continue;
    // The first line for a key wins; later duplicates leave its package unchanged.
    catalogue.packages.emplace(name->key(), std::string(line.substr(tab + 1)));
    catalogue.codes.insert(name->source.code);
    catalogue.codes.insert(name->target.code);
  }
  return catalogue;
}

std::string PairCatalogue::packageFor(std::string_view sourceCode, std::string_view targetCode) const {
  for (const std::string& key : modeKeyCandidates(sourceCode, targetCode)) {
    auto found = packages.find(key);
    if (found != packages.end()) return found->second;
  }
  return {};
}

// Parsed on the first call only; C++ makes that initialisation safe between threads.
const PairCatalogue& debianPairCatalogue() {
  static const PairCatalogue catalogue = PairCatalogue::parse(APERTIUM_PAIR_CATALOGUE_TSV);
  return catalogue;
}

}  // namespace lumaglot
