/*
 * Supplies the two language-dependent parts of route planning: the order in which middle languages
 * are tried, and the base code by which a middle equal to either end is recognised.
 */
#include "apertium/pair_routes.h"

#include <algorithm>
#include <array>

#include "apertium/apertium_languages.h"

namespace lumaglot {
namespace {

// English, Spanish and Catalan connect most of Debian's pairs.
constexpr std::array<std::string_view, 3> PREFERRED_MIDS{"eng", "spa", "cat"};

}  // namespace

std::vector<std::string> routeMidOrder(const std::set<std::string>& apertiumCodes) {
  std::vector<std::string> preferred;
  // The array sets the order, not the set: {cat, eng} gives English before Catalan.
  for (const std::string_view code : PREFERRED_MIDS) {
    if (apertiumCodes.contains(std::string(code))) preferred.push_back(clientCodeForApertiumCode(code));
  }
  std::vector<std::string> others;
  for (const std::string& code : apertiumCodes) {
    if (std::find(PREFERRED_MIDS.begin(), PREFERRED_MIDS.end(), code) == PREFERRED_MIDS.end()) {
      others.push_back(clientCodeForApertiumCode(code));
    }
  }
  // The set was ordered by Apertium code, and client codes may sort differently.
  std::sort(others.begin(), others.end());
  preferred.insert(preferred.end(), others.begin(), others.end());
  return preferred;
}

std::string routeBaseOf(std::string_view clientCode) {
  const std::optional<ApertiumLanguage> language = apertiumLanguageForClientCode(clientCode);
  return language ? language->code : std::string();
}

}  // namespace lumaglot
