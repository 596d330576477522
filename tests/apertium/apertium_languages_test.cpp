/*
 * Pins the translation between client language codes and Apertium's codes, in both directions. A
 * client code becomes a list of names from most to least specific, and modeKeyCandidates combines
 * two such lists into the mode names for a pair. The inverse function gives back one client code,
 * and the last test checks that the two directions agree for common languages.
 */
#include "apertium/apertium_languages.h"

#include <gtest/gtest.h>

namespace lumaglot {
namespace {

// One row: a client code and the exact list expected for it. PrintTo makes a failure show the
// row's name instead of a dump of its bytes.
struct LookupCase {
  const char* name;
  std::string clientCode;
  std::vector<std::string> names;  // most specific first
  friend void PrintTo(const LookupCase& row, std::ostream* out) { *out << row.name; }
};

class ApertiumLookupNames : public testing::TestWithParam<LookupCase> {};

// Whole vectors are compared, so a wrong order or an extra name fails too. An empty list means
// that the code is rejected.
TEST_P(ApertiumLookupNames, MostSpecificFirstThenTheBase) {
  EXPECT_EQ(apertiumLookupNames(GetParam().clientCode), GetParam().names);
}

// Each step drops the last subtag: ca-valencia-uni gives cat_valencia_uni, cat_valencia, cat.
// Croatian and Serbian share the base hbs and keep their own code as its first variant, so sr-Cyrl
// gives hbs_sr_cyrl, hbs_sr, hbs. One bad subtag rejects the whole code: en-a/b yields nothing,
// not eng.
INSTANTIATE_TEST_SUITE_P(
    Codes, ApertiumLookupNames,
    testing::Values(LookupCase{"TwoLetter", "en", {"eng"}}, LookupCase{"ThreeLetter", "eng", {"eng"}},
                    LookupCase{"UpperCase", "EN", {"eng"}},
                    LookupCase{"Region", "en-US", {"eng_us", "eng"}},
                    LookupCase{"UnderscoreRegion", "pt_BR", {"por_br", "por"}},
                    LookupCase{"Variant", "ca-valencia", {"cat_valencia", "cat"}},
                    LookupCase{"TwoSubtags", "ca-valencia-uni", {"cat_valencia_uni", "cat_valencia", "cat"}},
                    LookupCase{"Script", "zh-Hans", {"zho_hans", "zho"}},
                    LookupCase{"BibliographicCode", "fre", {"fra"}},
                    LookupCase{"MalayMacrolanguage", "ms", {"zlm"}},
                    LookupCase{"ThreeLetterWithoutTwo", "ast", {"ast"}},
                    LookupCase{"NorwegianIsBokmal", "no", {"nob"}},
                    LookupCase{"CroatianIsAStandardOfSerboCroatian", "hr", {"hbs_hr", "hbs"}},
                    LookupCase{"SerbianInCyrillic", "sr-Cyrl", {"hbs_sr_cyrl", "hbs_sr", "hbs"}},
                    LookupCase{"UnknownTwoLetter", "xx", {}}, LookupCase{"Empty", "", {}},
                    LookupCase{"TooLong", "english", {}}, LookupCase{"NotLetters", "e1", {}},
                    LookupCase{"PathLike", "../etc", {}}, LookupCase{"SlashInVariant", "en-a/b", {}},
                    LookupCase{"EmptySubtag", "en--US", {}}),
    [](const auto& info) { return std::string(info.param.name); });

// The target's names vary slowest: both source forms are tried with cat_valencia before plain cat,
// so eng-cat_valencia comes ahead of eng_gb-cat.
TEST(ModeKeyCandidates, TargetVariantOutranksSourceVariant) {
  EXPECT_EQ(modeKeyCandidates("en-GB", "ca-valencia"),
            (std::vector<std::string>{"eng_gb-cat_valencia", "eng-cat_valencia", "eng_gb-cat", "eng-cat"}));
}

struct ClientCodeCase {
  const char* name;
  std::string apertium;
  std::string client;
  friend void PrintTo(const ClientCodeCase& row, std::ostream* out) { *out << row.name; }
};

class ClientCodeForApertiumCode : public testing::TestWithParam<ClientCodeCase> {};

TEST_P(ClientCodeForApertiumCode, UsesTheTwoLetterCodeWhenThereIsOne) {
  EXPECT_EQ(clientCodeForApertiumCode(GetParam().apertium), GetParam().client);
}

// Codes without a two-letter form come back unchanged, as ast does. The row names become test name
// suffixes, which GoogleTest requires to be unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(Codes, ClientCodeForApertiumCode,
                         testing::Values(ClientCodeCase{"English", "eng", "en"}, ClientCodeCase{"Catalan", "cat", "ca"},
                                         ClientCodeCase{"Malay", "zlm", "ms"}, ClientCodeCase{"Bokmal", "nob", "nb"},
                                         ClientCodeCase{"SerboCroatian", "hbs", "sh"},
                                         ClientCodeCase{"AsturianHasNoTwoLetterCode", "ast", "ast"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ApertiumLanguage, ClientCodesRoundTripThroughTheCanonicalForm) {
  // Only codes that survive the round trip belong here. For example, no maps to nob, which comes
  // back as nb, so it would fail.
  for (const char* code : {"en", "es", "ca", "pt", "gl", "eu", "oc", "nb", "nn", "ms", "id", "ro", "uk", "sh"}) {
    std::optional<ApertiumLanguage> language = apertiumLanguageForClientCode(code);
    // Must be an ASSERT: the next line dereferences the optional, which would be undefined if it
    // were empty.
    ASSERT_TRUE(language) << code;
    EXPECT_EQ(clientCodeForApertiumCode(language->code), code);
  }
}

}  // namespace
}  // namespace lumaglot
