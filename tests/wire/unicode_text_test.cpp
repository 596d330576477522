/*
 * Checks the Unicode text helpers: UTF-8 validation and repair, one-line shortening, case mapping,
 * NFC, character splitting, trimming and letter search. Most cases are table rows: a struct holds
 * the input and the expected result, a parameterized body compares them, and the generator lambda
 * turns the row's name into the test's suffix. The remaining tests compare literals directly. No
 * test shares mutable state, so they can run in any order.
 */
#include "wire/unicode_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lumaglot {
namespace {

struct Bytes {
  // GoogleTest needs this suffix to be unique within its table and made of letters, digits or
  // underscores.
  const char* name;
  // Holds a std::string so that a row can carry a NUL; such a row must pass its length, as a bare
  // literal would end at the first NUL.
  std::string bytes;
  bool valid;
};
class IsValidUTF8 : public testing::TestWithParam<Bytes> {};
TEST_P(IsValidUTF8, AcceptsOnlyWellFormedText) {
  EXPECT_EQ(isValidUTF8(GetParam().bytes), GetParam().valid);
}
// The rejected rows sit at the edges of the encoding: C0 AF and E0 80 AF are longer spellings of
// U+002F, ED A0 80 is U+D800, and F4 90 80 80 is U+110000, one past the accepted F4 8F BF BF.
// Splitting a literal after a hex escape stops the next letter from being read as another hex
// digit.
INSTANTIATE_TEST_SUITE_P(Table, IsValidUTF8, testing::Values(
    Bytes{"Empty", "", true},
    Bytes{"Ascii", "hello", true},
    Bytes{"EmbeddedNul", std::string("a\0b", 3), true},
    Bytes{"Korean", "번역", true},
    Bytes{"FourByteEmoji", "\xF0\x9F\x98\x80", true},
    Bytes{"LastCodePoint", "\xF4\x8F\xBF\xBF", true},
    Bytes{"LoneContinuation", "\x80", false},
    Bytes{"OverlongSlash", "\xC0\xAF", false},
    Bytes{"OverlongThreeByte", "\xE0\x80\xAF", false},
    Bytes{"Surrogate", "\xED\xA0\x80", false},
    Bytes{"PastLastCodePoint", "\xF4\x90\x80\x80", false},
    Bytes{"TruncatedAtEnd", "ab\xE2\x86", false},
    Bytes{"LeadFollowedByAscii", "\xE2" "A\x92", false},
    Bytes{"InvalidLeadByte", "\xFF", false}),
    [](const auto& info) { return std::string(info.param.name); });

struct LineCase {
  const char* name;
  std::string text;
  // Limits the kept text, not the added ellipsis: with 4, "ab€€" is cut inside the first € (bytes
  // 2 to 4), falls back to 2 bytes, and ends as the 5-byte "ab…".
  std::size_t maxBytes;
  std::string line;
};
class OneLine : public testing::TestWithParam<LineCase> {};
TEST_P(OneLine, IsValidUTF8OnOneLineCutAtACharacter) {
  const std::string line = oneLine(GetParam().text, GetParam().maxBytes);
  EXPECT_EQ(line, GetParam().line);
  // Must hold for ill-formed input too, so neither the cut nor the replacement may leave part of a
  // character.
  EXPECT_TRUE(isValidUTF8(line));
}
// Each break or control becomes its own space without collapsing, so "\r\t" gives two; U+2028
// gives one although it takes three bytes.
INSTANTIATE_TEST_SUITE_P(Table, OneLine, testing::Values(
    LineCase{"Unchanged", "plain 번역", 100, "plain 번역"},
    LineCase{"LineBreaksAndControls", "a\nb\r\tc\x7F" "d", 100, "a b  c d"},
    LineCase{"LineSeparatorAndC1Control", "a\u2028b\u0085c", 100, "a b c"},
    LineCase{"IllFormedBytes", "a\xFF" "b\xE2\x86", 100, "a\uFFFD" "b\uFFFD\uFFFD"},
    LineCase{"CutInsideACharacter", "ab€€", 4, "ab…"},
    LineCase{"NoLimit", std::string(5000, 'x') + "\n", std::string::npos, std::string(5000, 'x') + " "}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RepairUTF8, ReplacesEachIllFormedByteAndKeepsTheRest) {
  EXPECT_EQ(repairUTF8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  // A truncated sequence yields one U+FFFD per byte, not one for the whole sequence.
  EXPECT_EQ(repairUTF8("\xE2\x86"), "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(repairUTF8("번역 → ok"), "번역 → ok");
  EXPECT_TRUE(isValidUTF8(repairUTF8("\xC0\xAF\xED\xA0\x80\xF4\x90\x80\x80")));
}

// Both expected values are mapped from text, never from each other: "STRASSE" could not lead back
// to "straße".
struct CaseMapping {
  const char* name;
  std::string text;
  std::string upper;
  std::string lower;
};
class CaseMaps : public testing::TestWithParam<CaseMapping> {};
TEST_P(CaseMaps, WithFullUnicodeMapping) {
  EXPECT_EQ(toUpperUnicode(GetParam().text), GetParam().upper);
  EXPECT_EQ(toLowerUnicode(GetParam().text), GetParam().lower);
}
// Lengths may change either way: U+0130 grows from two bytes to three in lower case, and the
// Kelvin sign shrinks from three to one. The Greek row needs context, as only the last sigma
// becomes ς.
INSTANTIATE_TEST_SUITE_P(Table, CaseMaps, testing::Values(
    CaseMapping{"Ascii", "Zh-Hans", "ZH-HANS", "zh-hans"},
    CaseMapping{"SharpSExpandsWhenUpperCased", "straße", "STRASSE", "straße"},
    CaseMapping{"RootLocaleDottedCapitalI", "\xC4\xB0", "\xC4\xB0", "i\xCC\x87"},
    CaseMapping{"RootLocaleDotlessI", "I", "I", "i"},
    CaseMapping{"Greek", "ΣΊΣΥΦΟΣ", "ΣΊΣΥΦΟΣ", "σίσυφος"},
    CaseMapping{"KelvinSign", "\xE2\x84\xAA", "\xE2\x84\xAA", "k"},
    CaseMapping{"HangulUnchanged", "번역", "번역", "번역"},
    CaseMapping{"Empty", "", "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NormalizeNFC, MakesCanonicallyEquivalentTextsEqual) {
  EXPECT_EQ(normalizeNFC("e\xCC\x81"), "\xC3\xA9");
  EXPECT_EQ(normalizeNFC("\xC3\xA9"), "\xC3\xA9");
  EXPECT_EQ(normalizeNFC("\xE1\x84\x87\xE1\x85\xA5\xE1\x86\xAB"), "번");  // conjoining jamo
  EXPECT_EQ(normalizeNFC("\xE2\x84\xAB"), "\xC3\x85");  // Angstrom sign is a singleton
  EXPECT_EQ(normalizeNFC("zh-Hans"), "zh-Hans");
}

TEST(SplitCharacters, KeepsCombiningMarksWithTheirLetter) {
  using Characters = std::vector<std::string>;
  EXPECT_EQ(splitCharacters("en-US"), (Characters{"e", "n", "-", "U", "S"}));
  // The accent joins even a hyphen, so the first piece is not equal to a plain "-".
  EXPECT_EQ(splitCharacters("-\xCC\x81x"), (Characters{"-\xCC\x81", "x"}));
  EXPECT_EQ(splitCharacters("\xE1\x84\x87\xE1\x85\xA5"), (Characters{"\xE1\x84\x87\xE1\x85\xA5"}));
  EXPECT_EQ(splitCharacters("\r\n\xF0\x9F\x98\x80"), (Characters{"\r\n", "\xF0\x9F\x98\x80"}));
  // CR LF stays one piece, while the CR after it stands alone.
  EXPECT_EQ(splitCharacters("a\r\n\rb"), (Characters{"a", "\r\n", "\r", "b"}));
  EXPECT_EQ(splitCharacters("\r\n\xC3\xA9\r"), (Characters{"\r\n", "\xC3\xA9", "\r"}));
  // Empty text gives no pieces, rather than one empty piece.
  EXPECT_EQ(splitCharacters(""), Characters{});
}

struct Trim {
  const char* name;
  std::string text;
  TrimSet set;
  std::string trimmed;
};
class TrimUnicode : public testing::TestWithParam<Trim> {};
TEST_P(TrimUnicode, RemovesOnlyItsSetFromBothEnds) {
  EXPECT_EQ(trimUnicode(GetParam().text, GetParam().set), GetParam().trimmed);
}
// Leaves line breaks in place, unlike the two sets below.
constexpr auto HEADER = TrimSet::spaceSeparatorsAndTab;
constexpr auto ORIGIN = TrimSet::separatorsAndLineBreaks;
constexpr auto CODE = TrimSet::whitespaceAndNewlines;
// Trimming stops at the first character outside the set, and an ill-formed byte counts as one, so
// the spaces between the two FF bytes survive.
INSTANTIATE_TEST_SUITE_P(Table, TrimUnicode, testing::Values(
    Trim{"HeaderSpacesAndTabs", " \t value \t", HEADER, "value"},
    Trim{"HeaderNoBreakAndIdeographicSpace", "\xC2\xA0\xE3\x80\x80v\xE2\x80\x83", HEADER, "v"},
    Trim{"HeaderKeepsLineFeed", "\nvalue\r", HEADER, "\nvalue\r"},
    Trim{"HeaderKeepsInnerSpace", "  a b  ", HEADER, "a b"},
    Trim{"OriginLineBreaks", "\r\n\x0B\x0C" "chrome-extension://x\t\xC2\x85", ORIGIN,
         "chrome-extension://x"},
    Trim{"OriginLineAndParagraphSeparators", "\xE2\x80\xA8o\xE2\x80\xA9", ORIGIN, "o"},
    Trim{"OriginKeepsZeroWidthSpace", "\xE2\x80\x8Bo", ORIGIN, "\xE2\x80\x8Bo"},
    Trim{"CodeNewlinesAndSpaces", " \n en \r\n", CODE, "en"},
    Trim{"CodeNextLineAndNoBreakSpace", "\xC2\x85\xC2\xA0ko\xE2\x80\xA8", CODE, "ko"},
    Trim{"CodeOnlyWhitespace", " \t\n ", CODE, ""},
    Trim{"Empty", "", CODE, ""},
    Trim{"StopsAtIllFormedByte", " \xFF x \xFF ", CODE, "\xFF x \xFF"},
    Trim{"NonAsciiContent", " 번역 ", HEADER, "번역"}),
    [](const auto& info) { return std::string(info.param.name); });

struct Holds {
  const char* name;
  std::string text;
  bool letter;
  bool letterOrDigit;
};
class CharacterKinds : public testing::TestWithParam<Holds> {};
TEST_P(CharacterKinds, AreFoundInAnyScript) {
  EXPECT_EQ(containsLetter(GetParam().text), GetParam().letter);
  EXPECT_EQ(containsLetterOrDigit(GetParam().text), GetParam().letterOrDigit);
}
// FF and C3 would both be letters if read as Latin-1, so that row catches bytewise classification.
// The last row shows that the search goes on past an ill-formed byte.
INSTANTIATE_TEST_SUITE_P(Table, CharacterKinds, testing::Values(
    Holds{"Empty", "", false, false},
    Holds{"PunctuationAndSigns", ". (—) ¶ § €", false, false},
    Holds{"AsciiDigits", "(5), 42", false, true},
    Holds{"ArabicIndicDigit", "\xD9\xA3", false, true},
    Holds{"LetterAfterPunctuation", "...ñ", true, true},
    Holds{"Hangul", "번역", true, true},
    Holds{"IllFormedBytesAreNeither", "\xFF\xC3", false, false},
    Holds{"LetterAfterIllFormedByte", "\xFF" "a", true, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lumaglot
