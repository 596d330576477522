/*
 * Turns client codes and Apertium mode-side names into the same canonical form, so that matching
 * them is plain string comparison. Both parsers take the same path: canonicalCode maps the first
 * part to a three-letter code, baseLanguage folds the Serbo-Croatian standards into hbs, and
 * appendVariant adds the remaining subtags in lower case. The lookup functions then build names
 * and mode keys from that form by dropping variant subtags from the end. The tables are constant
 * and nothing else is shared, so calls need no order.
 */
#include "apertium/apertium_languages.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace lumaglot {

namespace {

// A row maps the first code to the second. In ALIASES the first field may itself have three
// letters ("fre"), so its length must not be relied on.
struct CodePair {
  std::string_view alpha2;
  std::string_view alpha3;
};

// The languages of Apertium's pairs (and a few more that clients send), with
// the 639-3 code that Apertium uses. Malay is zlm there, not the
// macrolanguage msa.
constexpr std::array<CodePair, 69> CODE_TABLE{{
    {"af", "afr"}, {"an", "arg"}, {"ar", "ara"}, {"az", "aze"}, {"be", "bel"}, {"bg", "bul"},
    {"br", "bre"}, {"bs", "bos"}, {"ca", "cat"}, {"cs", "ces"}, {"cy", "cym"}, {"da", "dan"},
    {"de", "deu"}, {"el", "ell"}, {"en", "eng"}, {"eo", "epo"}, {"es", "spa"}, {"et", "est"},
    {"eu", "eus"}, {"fa", "fas"}, {"fi", "fin"}, {"fo", "fao"}, {"fr", "fra"}, {"ga", "gle"},
    {"gd", "gla"}, {"gl", "glg"}, {"gn", "grn"}, {"he", "heb"}, {"hi", "hin"}, {"hr", "hrv"},
    {"hu", "hun"}, {"hy", "hye"}, {"id", "ind"}, {"is", "isl"}, {"it", "ita"}, {"ja", "jpn"},
    {"ka", "kat"}, {"kk", "kaz"}, {"ko", "kor"}, {"ky", "kir"}, {"la", "lat"}, {"lt", "lit"},
    {"lv", "lav"}, {"mk", "mkd"}, {"mt", "mlt"}, {"ms", "zlm"}, {"nb", "nob"}, {"nl", "nld"},
    {"nn", "nno"}, {"oc", "oci"}, {"pl", "pol"}, {"pt", "por"}, {"ro", "ron"},
    {"ru", "rus"}, {"sc", "srd"}, {"se", "sme"}, {"sh", "hbs"}, {"sk", "slk"}, {"sl", "slv"},
    {"sq", "sqi"}, {"sr", "srp"}, {"sv", "swe"}, {"tr", "tur"}, {"tt", "tat"}, {"uk", "ukr"},
    {"ur", "urd"}, {"uz", "uzb"}, {"zh", "zho"}, {"cv", "chv"},
}};

// Other names of the same languages (ISO 639-2/B, macrolanguages). Norwegian
// is Bokmål in Apertium's pairs, and CLD2 calls Bokmål text "no".
constexpr std::array<CodePair, 16> ALIASES{{
    {"no", "nob"}, {"nor", "nob"},
    {"fre", "fra"}, {"ger", "deu"}, {"dut", "nld"}, {"rum", "ron"}, {"ice", "isl"},
    {"baq", "eus"}, {"cze", "ces"}, {"slo", "slk"}, {"mac", "mkd"}, {"alb", "sqi"},
    {"arm", "hye"}, {"chi", "zho"}, {"msa", "zlm"}, {"may", "zlm"},
}};

// Apertium treats Serbo-Croatian as one language, hbs, with the standards as
// variants (eng-hbs_HR): Croatian is hbs_hr.
constexpr std::array<CodePair, 3> HBS_STANDARDS{{{"hr", "hrv"}, {"sr", "srp"}, {"bs", "bos"}}};

// Expects canonicalCode's result, since it compares three-letter codes only: "hr" arrives as "hrv"
// and leaves as hbs with variant "hr".
ApertiumLanguage baseLanguage(std::string code) {
  for (const CodePair& entry : HBS_STANDARDS) {
    if (code == entry.alpha3) return {.code = "hbs", .variant = std::string(entry.alpha2)};
  }
  return {.code = std::move(code), .variant = {}};
}

// A variant may already be present from baseLanguage, so subtags go after it: "sr-Latn" becomes
// hbs with "sr_latn".
void appendVariant(ApertiumLanguage& language, const std::string& subtag) {
  if (!language.variant.empty()) language.variant += '_';
  language.variant += subtag;
}

std::string lowered(std::string_view text) {
  std::string out(text);
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which
  // bytes above 127 can be as plain char.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// True for empty text too; canonicalCode's length check is what rejects an empty code.
bool isLowerLetters(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

// Underscores pass because parseApertiumLanguage hands over the whole rest of a name, such as
// "valencia_uni", in one piece.
bool isVariantText(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) {
    return std::isalnum(c) != 0 || c == '_';
  });
}

// "en", "eng", "fre" -> "eng"; a three-letter code we do not know stays.
std::optional<std::string> canonicalCode(std::string_view code) {
  const std::string lower = lowered(code);
  if ((lower.size() != 2 && lower.size() != 3) || !isLowerLetters(lower)) return std::nullopt;
  for (const CodePair& entry : CODE_TABLE) {
    if (lower == entry.alpha2) return std::string(entry.alpha3);
  }
  for (const CodePair& entry : ALIASES) {
    if (lower == entry.alpha2) return std::string(entry.alpha3);
  }
  if (lower.size() == 2) return std::nullopt;  // a two-letter code Apertium has no pair for
  // Three-letter codes already in canonical form, such as "eng", also end here, as the loop over
  // CODE_TABLE compares only its two-letter column.
  return lower;
}

}  // namespace

std::string ApertiumLanguage::canonical() const {
  return variant.empty() ? code : code + "_" + variant;
}

std::optional<ApertiumLanguage> parseApertiumLanguage(std::string_view name) {
  const std::size_t underscore = name.find('_');
  // Without an underscore, find gives npos and substr takes the whole name.
  const std::string_view base = name.substr(0, underscore);
  // Mode names write the language in lower case; "Cyrl" and the like are scripts.
  if (!isLowerLetters(base)) return std::nullopt;
  std::optional<std::string> code = canonicalCode(base);
  if (!code) return std::nullopt;
  ApertiumLanguage language = baseLanguage(*code);
  if (underscore != std::string_view::npos) {
    const std::string_view variant = name.substr(underscore + 1);
    if (!isVariantText(variant)) return std::nullopt;
    appendVariant(language, lowered(variant));
  }
  return language;
}

std::optional<ApertiumLanguage> apertiumLanguageForClientCode(std::string_view clientCode) {
  std::vector<std::string> subtags;
  std::string current;
  for (char c : clientCode) {
    if (c == '-' || c == '_') {
      subtags.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  // The last subtag has no separator after it. This push also guarantees one element, so front()
  // is valid even for an empty code, which canonicalCode then refuses.
  subtags.push_back(current);
  std::optional<std::string> code = canonicalCode(subtags.front());
  if (!code) return std::nullopt;
  ApertiumLanguage language = baseLanguage(*code);
  for (std::size_t i = 1; i < subtags.size(); ++i) {
    // An empty subtag, as in "en-" or "en--US", rejects the whole code.
    if (!isVariantText(subtags[i])) return std::nullopt;
    appendVariant(language, lowered(subtags[i]));
  }
  return language;
}

std::vector<std::string> apertiumLookupNames(std::string_view clientCode) {
  std::optional<ApertiumLanguage> language = apertiumLanguageForClientCode(clientCode);
  if (!language) return {};
  std::vector<std::string> names;
  std::string variant = language->variant;
  // Drops one subtag per round: "sr-Latn" gives hbs_sr_latn, then hbs_sr, and the bare hbs follows
  // after the loop.
  while (!variant.empty()) {
    names.push_back(language->code + "_" + variant);
    const std::size_t cut = variant.rfind('_');
    variant.resize(cut == std::string::npos ? 0 : cut);
  }
  names.push_back(language->code);
  return names;
}

std::vector<std::string> modeKeyCandidates(std::string_view sourceCode, std::string_view targetCode) {
  std::vector<std::string> keys;
  const std::vector<std::string> sources = apertiumLookupNames(sourceCode);
  // The target is the outer loop, so its variant is given up last: "en-GB" to "ca-valencia" gives
  // eng_gb-cat_valencia, eng-cat_valencia, eng_gb-cat, eng-cat. If either code is not recognised,
  // the result is empty.
  for (const std::string& target : apertiumLookupNames(targetCode)) {
    for (const std::string& source : sources) keys.push_back(source + "-" + target);
  }
  return keys;
}

// Searches CODE_TABLE only, so nob gives "nb" and never the alias "no". The match is exact: a name
// with a variant comes back unchanged.
std::string clientCodeForApertiumCode(std::string_view code) {
  for (const CodePair& entry : CODE_TABLE) {
    if (code == entry.alpha3) return std::string(entry.alpha2);
  }
  return std::string(code);
}

}  // namespace lumaglot
