/*
 * Pins down two functions with tables of cases. normalizeAppleLang trims whitespace, maps a few
 * codes to the platform's spelling whatever their case, and returns other codes trimmed but
 * otherwise as given. isSameLang compares two codes by language, ignoring case and region, except
 * that Chinese codes are compared whole. It does not trim, so surrounding whitespace makes codes
 * differ.
 */
#include "lang/language_codes.h"

#include <gtest/gtest.h>

#include <string>

namespace lumaglot {
namespace {

struct Normalization {
  const char* name;
  std::string code;
  std::string normalized;
};
class NormalizeAppleLang : public testing::TestWithParam<Normalization> {};
TEST_P(NormalizeAppleLang, GivesThePlatformCode) {
  EXPECT_EQ(normalizeAppleLang(GetParam().code), GetParam().normalized);
}
// Whitespace includes Unicode's no-break space and line separator but not the zero width space,
// and a code that is empty after trimming becomes "auto". The word "auto" is matched by exact
// case, unlike the mapped codes: "Auto" stays "Auto" while "ZH-CN" becomes zh-Hans. Chinese
// regions outside the mapping, such as zh-SG, pass through.
INSTANTIATE_TEST_SUITE_P(Table, NormalizeAppleLang, testing::Values(
    Normalization{"Empty", "", "auto"},
    Normalization{"OnlySpaces", "   ", "auto"},
    Normalization{"OnlyNewlinesAndNoBreakSpace", "\r\n\xC2\xA0\xE2\x80\xA8", "auto"},
    Normalization{"AutoWithNewline", "auto\n", "auto"},
    Normalization{"AutoSurroundedByTabs", "\tauto\t", "auto"},
    Normalization{"AutoCapitalised", "Auto", "Auto"},
    Normalization{"AutoUpperCase", "AUTO", "AUTO"},
    Normalization{"ZhCnUpperCase", "ZH-CN", "zh-Hans"},
    Normalization{"ZhHansMixedCase", "Zh-Hans", "zh-Hans"},
    Normalization{"ZhBare", "zh", "zh-Hans"},
    Normalization{"ZhTwUpperCase", "ZH-TW", "zh-Hant"},
    Normalization{"ZhHantLowerCase", "zh-hant", "zh-Hant"},
    Normalization{"PtUpperCase", "PT", "pt-BR"},
    Normalization{"PtBrLowerCase", "pt-br", "pt-BR"},
    Normalization{"PtPt", "pt-PT", "pt-PT"},
    Normalization{"TableAfterTrimming", " \tzh-cn\n", "zh-Hans"},
    Normalization{"ZhSgUnchanged", "zh-SG", "zh-SG"},
    Normalization{"ZhHkUnchanged", "zh-HK", "zh-HK"},
    Normalization{"EnUsUnchanged", "en-US", "en-US"},
    Normalization{"CaseKeptWhenNotInTable", " EN ", "EN"},
    Normalization{"KoSurroundedBySpaces", " Ko ", "Ko"},
    Normalization{"UnderscoreNotAHyphen", "zh_CN", "zh_CN"},
    Normalization{"InnerSpaceKept", "zh CN", "zh CN"},
    Normalization{"ZeroWidthSpaceIsNotWhitespace", "\xE2\x80\x8Bko", "\xE2\x80\x8Bko"}),
    [](const auto& info) { return std::string(info.param.name); });

struct Comparison {
  const char* name;
  std::string a;
  std::string b;
  bool same;
};
class IsSameLang : public testing::TestWithParam<Comparison> {};
TEST_P(IsSameLang, ComparesByLanguageSymmetrically) {
  EXPECT_EQ(isSameLang(GetParam().a, GetParam().b), GetParam().same);
  // The swapped call catches a rule applied to the first argument alone, as in the pair "zh-x" and
  // "zh".
  EXPECT_EQ(isSameLang(GetParam().b, GetParam().a), GetParam().same);
}
// The base is the first non-empty piece between hyphens, so "-en" gives "en" and "---" gives an
// empty base. Text is compared by canonical equivalence: a precomposed é equals e plus a combining
// acute. A combining mark joins the character before it, so a marked hyphen no longer separates,
// and "zh" with a mark on its h is not Chinese and is reduced to its base like other codes.
INSTANTIATE_TEST_SUITE_P(Table, IsSameLang, testing::Values(
    Comparison{"CaseOnly", "en", "EN", true},
    Comparison{"RegionDropped", "en-US", "en", true},
    Comparison{"TwoRegions", "en-US", "en-GB", true},
    Comparison{"RegionLowerCase", "en", "en-us", true},
    Comparison{"PortugueseVariants", "pt-BR", "pt-PT", true},
    Comparison{"LeadingHyphenDropped", "-en", "en", true},
    Comparison{"DoubleHyphens", "en--US", "en-", true},
    Comparison{"UnderscoreIsOrdinary", "en_US", "en", false},
    Comparison{"DifferentLanguages", "en", "ko", false},
    Comparison{"ChineseScripts", "zh-Hans", "zh-Hant", false},
    Comparison{"ChineseBaseNotReduced", "zh", "zh-Hans", false},
    Comparison{"ChineseCaseOnly", "zh-TW", "zh-tw", true},
    Comparison{"ChineseUpperCase", "ZH-HANS", "zh-hans", true},
    Comparison{"ZhPrefixWithoutHyphen", "zhx", "zh", false},
    Comparison{"ZhPrefixOnOneSideOnly", "zh-x", "zh", false},
    Comparison{"BothEmpty", "", "", true},
    Comparison{"HyphenAndEmpty", "-", "", true},
    Comparison{"HyphensOnly", "---", "-", true},
    Comparison{"HyphenAndLanguage", "-", "en", false},
    Comparison{"EmptyAndLanguage", "", "en", false},
    Comparison{"WhitespaceIsNotTrimmed", " en", "en", false},
    Comparison{"CanonicallyEquivalentCodes", "fr-caf\xC3\xA9", "fr-cafe\xCC\x81", true},
    Comparison{"CanonicallyEquivalentBases", "\xC3\xA9-x", "e\xCC\x81-y", true},
    Comparison{"KelvinSignLowerCases", "\xE2\x84\xAAo-KR", "ko", true},
    Comparison{"FullLowerCaseMapping", "\xC4\xB0" "t", "i\xCC\x87t-x", true},
    Comparison{"CombiningMarkOnHyphenIsNoHyphen", "en-\xCC\x81us", "en", false},
    Comparison{"CombiningMarkOnZhIsNotZh", "zh\xCC\x81-a", "zh\xCC\x81-b", true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lumaglot
