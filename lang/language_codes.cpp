#include "lang/language_codes.h"

#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "wire/unicode_text.h"

namespace lumaglot {
namespace {

// Client spellings of the codes whose platform form differs.
constexpr std::array<std::pair<std::string_view, std::string_view>, 8> PLATFORM_CODES = {{
    {"zh-cn", "zh-Hans"},
    {"zh-hans", "zh-Hans"},
    {"zh", "zh-Hans"},
    {"zh-tw", "zh-Hant"},
    {"zh-hant", "zh-Hant"},
    {"pt", "pt-BR"},
    {"pt-br", "pt-BR"},
    {"pt-pt", "pt-PT"},
}};

// Canonically equivalent texts must compare equal, so every comparison is on
// the composed form.
std::string comparable(std::string_view text) { return normalizeNFC(text); }

std::string lowerComparable(std::string_view text) { return normalizeNFC(toLowerUnicode(text)); }

// The first non-empty piece between hyphens; hyphens count only as characters
// of their own, not when a combining mark sits on them.
std::optional<std::string> baseLanguage(const std::vector<std::string>& characters) {
  std::string piece;
  for (const std::string& character : characters) {
    if (character == "-") {
      if (!piece.empty()) return piece;
    } else {
      piece += character;
    }
  }
  if (!piece.empty()) return piece;
  return std::nullopt;
}

bool beginsWithZh(const std::vector<std::string>& characters) {
  return characters.size() >= 2 && characters[0] == "z" && characters[1] == "h";
}

}  // namespace

std::string normalizeAppleLang(std::string_view code) {
  std::string trimmed = trimUnicode(code, TrimSet::whitespaceAndNewlines);
  if (trimmed.empty() || comparable(trimmed) == "auto") return "auto";
  const std::string lowered = lowerComparable(trimmed);
  for (const auto& [client, platform] : PLATFORM_CODES) {
    if (lowered == client) return std::string(platform);
  }
  return trimmed;
}

bool isSameLang(std::string_view a, std::string_view b) {
  const std::string lowerA = lowerComparable(a);
  const std::string lowerB = lowerComparable(b);
  if (lowerA == lowerB) return true;
  const std::vector<std::string> charactersA = splitCharacters(lowerA);
  const std::vector<std::string> charactersB = splitCharacters(lowerB);
  // Chinese scripts are different languages: zh-Hans never matches zh-Hant.
  if (beginsWithZh(charactersA) || beginsWithZh(charactersB)) return false;
  const std::optional<std::string> baseA = baseLanguage(charactersA);
  const std::optional<std::string> baseB = baseLanguage(charactersB);
  if (baseA && baseB) return comparable(*baseA) == comparable(*baseB);
  return !baseA && !baseB;
}

}  // namespace lumaglot
