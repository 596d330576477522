// Language names between clients and Apertium. Clients send BCP-47-style codes
// (en, pt-BR, ca-valencia); Apertium names a language by its ISO 639-3 code
// (or, in older pairs, ISO 639-1) with a variant after an underscore
// (eng_US, cat_valencia). Both sides are brought to one canonical form, the
// 639-3 code in lower case plus the variant in lower case ("cat_valencia"),
// so that a mode name and a client code can be compared. Pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumaglot {

struct ApertiumLanguage {
  std::string code{};     // canonical ISO 639-3 code, lower case: "cat"
  std::string variant{};  // lower case, subtags joined by '_': "valencia_uni"; may be empty

  std::string canonical() const;  // "cat_valencia_uni", or "cat" without a variant
  bool operator==(const ApertiumLanguage&) const = default;
};

// One side of a mode name ("eng", "en", "cat_valencia"); empty when it is not
// a language (such as "Cyrl" in a transliteration mode).
std::optional<ApertiumLanguage> parseApertiumLanguage(std::string_view name);

// A client code ("en-US", "pt_BR", "ca-valencia", "eng"); empty when its first
// subtag is not two or three letters.
std::optional<ApertiumLanguage> apertiumLanguageForClientCode(std::string_view clientCode);

// The canonical names to look up for a client code, most specific first:
// "ca-valencia-uni" gives cat_valencia_uni, cat_valencia, cat.
std::vector<std::string> apertiumLookupNames(std::string_view clientCode);

// The mode keys ("spa-eng_us") to try for a pair of client codes, most
// specific first: the target's variant matters most, then the source's.
std::vector<std::string> modeKeyCandidates(std::string_view sourceCode, std::string_view targetCode);

// The client code of a base language: "en" for eng, "ast" for a language
// without an ISO 639-1 code.
std::string clientCodeForApertiumCode(std::string_view code);

}  // namespace lumaglot
