/*
 * Exercises detectSources, which turns a batch of texts and two language codes into a target code,
 * a detected code per text, and groups of text indices that share a source. The "auto" tests
 * script installed pairs and hypotheses before detect() runs the coroutine, while a given source
 * needs neither engine nor recognizer. A group is marked unchanged when its source is the target
 * language or when its texts contain no letter.
 */
#include "lang/batch_sources.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/run_coroutine.h"
#include "tests/support/scripted_engine.h"

namespace lumaglot {
namespace {

using Texts = std::vector<std::string>;
using Indices = std::vector<std::size_t>;

class DetectSources : public testing::Test {
 protected:
  RestoreProductEngines restore;  // first: outlives the scripts below
  void SetUp() override {
    engine = ScriptedEngine::install();
    script = RecognizerScript::install();
  }
  // Runs the coroutine through runOnPool and returns its finished result, so a test can script,
  // call and check in sequence.
  BatchSources detect(Texts texts, std::string from, std::string to) {
    return runOnPool(detectSources(std::move(texts), std::move(from), std::move(to)));
  }

  std::shared_ptr<ScriptedEngine> engine;
  std::shared_ptr<RecognizerScript> script;
};

TEST_F(DetectSources, AGivenSourceIsEveryTextsNormalisedCodeAndAsksNothing) {
  // The space is trimmed and both codes are normalised: " zh-cn" becomes zh-Hans and "PT" becomes
  // pt-BR.
  const BatchSources sources = detect({"a", "b", "c"}, " zh-cn", "PT");
  EXPECT_EQ(sources.toCode, "pt-BR");
  EXPECT_EQ(sources.detected, Texts(3, "zh-Hans"));
  ASSERT_EQ(sources.groups.size(), 1u);
  EXPECT_EQ(sources.groups[0].source, "zh-Hans");
  EXPECT_EQ(sources.groups[0].indices, (Indices{0, 1, 2}));
  EXPECT_FALSE(sources.groups[0].unchanged);
  EXPECT_TRUE(engine->statusQueries().empty());
  EXPECT_EQ(script->recognizersMade(), 0);
}

TEST_F(DetectSources, AGivenSourceInTheTargetLanguageMarksItsGroup) {
  // Normalising leaves "EN" in capitals, so matching it with "en" relies on a comparison that
  // ignores case.
  const BatchSources sources = detect({"one"}, "en", "EN");
  ASSERT_EQ(sources.groups.size(), 1u);
  EXPECT_TRUE(sources.groups[0].unchanged);
}

TEST_F(DetectSources, AutoGroupsInTheOrderOfTheirFirstTextWithOneRecognizer) {
  // A source other than the target must be installed towards ko to be chosen. ko needs no entry:
  // at 0.9 it is accepted as the target language itself.
  engine->setPairStatus("ja", "ko", AvailabilityStatus::installed);
  engine->setPairStatus("fr", "ko", AvailabilityStatus::installed);
  script->setHypotheses("fr1", {{"fr", 0.9}});
  script->setHypotheses("ko1", {{"ko", 0.9}});
  script->setHypotheses("ja1", {{"ja", 0.9}});
  script->setHypotheses("fr2", {{"fr", 0.8}});

  const BatchSources sources = detect({"fr1", "ko1", "ja1", "fr2"}, "auto", "ko");

  EXPECT_EQ(sources.toCode, "ko");
  EXPECT_EQ(sources.detected, (Texts{"fr", "ko", "ja", "fr"}));
  ASSERT_EQ(sources.groups.size(), 3u);
  EXPECT_EQ(sources.groups[0].source, "fr");
  EXPECT_EQ(sources.groups[0].indices, (Indices{0, 3}));
  EXPECT_EQ(sources.groups[1].source, "ko");
  EXPECT_TRUE(sources.groups[1].unchanged);
  EXPECT_EQ(sources.groups[2].indices, (Indices{2}));
  EXPECT_FALSE(sources.groups[0].unchanged || sources.groups[2].unchanged);
  EXPECT_EQ(script->recognizersMade(), 1);
  // The sample first, then each text.
  EXPECT_EQ(script->processedTexts(), (Texts{"fr1\nko1\nja1\nfr2", "fr1", "ko1", "ja1", "fr2"}));
}

// A text without a letter of any script is its own translation: kept in a
// group of its own, never detected.
struct LetterCase {
  const char* name;
  std::string text;
  bool unchanged;
};

// Adds the parameter through WithParamInterface because DetectSources already derives from
// testing::Test.
class DetectSourcesLetters : public DetectSources, public testing::WithParamInterface<LetterCase> {};

TEST_P(DetectSourcesLetters, KeepExactlyTheTextsWithoutOne) {
  const BatchSources sources = detect({"Bonjour", GetParam().text}, "fr", "ko");
  EXPECT_EQ(sources.detected, (Texts{"fr", "fr"}));
  // An assertion that stops the test here, since groups[1] is read below and must exist.
  ASSERT_EQ(sources.groups.size(), GetParam().unchanged ? 2u : 1u);
  EXPECT_FALSE(sources.groups[0].unchanged);
  if (GetParam().unchanged) {
    EXPECT_TRUE(sources.groups[1].unchanged);
    EXPECT_EQ(sources.groups[1].indices, (Indices{1}));
  } else {
    EXPECT_EQ(sources.groups[0].indices, (Indices{0, 1}));
  }
}

// Non-ASCII digits, emoji, blanks and the empty string count as letterless, while one letter
// anywhere is enough to be translated, as in "5 km". U+01C5 is a titlecase letter, neither upper
// nor lower case, so a check for those two cases alone would miss it.
INSTANTIATE_TEST_SUITE_P(
    Texts, DetectSourcesLetters,
    testing::Values(LetterCase{"FullStop", ".", true}, LetterCase{"NumberInBrackets", "(5),", true},
                    LetterCase{"Digits", "42", true}, LetterCase{"EmDash", "\u2014", true},
                    LetterCase{"Empty", "", true}, LetterCase{"Blank", " \t\n ", true},
                    LetterCase{"ArabicIndicDigits", "\u0664\u0662", true},
                    LetterCase{"PizzaEmoji", "\U0001F355!", true},
                    LetterCase{"OneLatinLetter", "5 km", false}, LetterCase{"Cyrillic", "\u041F\u0440\u0438", false},
                    LetterCase{"Hangul", "\uC548\uB155", false}, LetterCase{"Han", "(\u4E2D)", false},
                    LetterCase{"TitlecaseDigraph", "\u01C5", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DetectSources, AutoGivesALetterlessTextTheFallbackWithoutDetectingIt) {
  engine->setPairStatus("es", "en", AvailabilityStatus::installed);
  script->setHypotheses("Hola.", {{"es", 0.9}});
  // A recognizer that would call "42" Spanish is never asked.
  script->setHypotheses("42", {{"es", 0.9}});

  const BatchSources sources = detect({"Hola.", "42", "."}, "auto", "en");

  EXPECT_EQ(sources.detected, (Texts{"es", "ko", "ko"}));
  ASSERT_EQ(sources.groups.size(), 2u);
  EXPECT_EQ(sources.groups[1].source, "ko");
  // The source is ko and the target en, so the mark comes from the missing letters and not from
  // matching languages.
  EXPECT_TRUE(sources.groups[1].unchanged);
  EXPECT_EQ(sources.groups[1].indices, (Indices{1, 2}));
  EXPECT_EQ(script->processedTexts(), (Texts{"Hola.\n42\n.", "Hola."}));
}

}  // namespace
}  // namespace lumaglot
