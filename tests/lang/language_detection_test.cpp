/*
 * Tests the two steps of automatic source detection. detectHypotheses resets a recognizer, feeds
 * it one text and returns its guesses without "und", most probable first. pickAutoSource builds on
 * such guesses: it returns the target code when the target language leads clearly enough,
 * otherwise the likeliest other language installed towards the target, otherwise the fallback.
 * Availability answers go into a memo that the caller passes in, so several texts can share them.
 */
#include "lang/language_detection.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/run_coroutine.h"
#include "tests/support/scripted_engine.h"

namespace lumaglot {
namespace {

using Hypotheses = std::vector<LanguageHypothesis>;

std::vector<std::string> codesOf(const Hypotheses& hypotheses) {
  std::vector<std::string> codes;
  for (const auto& h : hypotheses) codes.push_back(h.code);
  return codes;
}

// SetUp installs the script before asking it for a recognizer, and the tests then hand that same
// recognizer to detectHypotheses.
class DetectHypotheses : public testing::Test {
 protected:
  RestoreProductEngines restore;  // first: outlives the scripts below
  void SetUp() override {
    script = RecognizerScript::install();
    recognizer = script->makeRecognizer();
  }
  std::shared_ptr<RecognizerScript> script;
  std::unique_ptr<LanguageRecognizer> recognizer;
};

TEST_F(DetectHypotheses, DropsUndAndSortsStablyByFallingProbability) {
  // "und" is dropped although it scores highest. de and it tie at 0.3, and fr and es at 0.2, so
  // each pair must keep the order in which it was reported.
  script->setHypotheses("text", {{"fr", 0.2}, {"und", 0.5}, {"de", 0.3}, {"es", 0.2}, {"it", 0.3}});
  const Hypotheses result = detectHypotheses("text", *recognizer);
  EXPECT_EQ(codesOf(result), (std::vector<std::string>{"de", "it", "fr", "es"}));
  // The remaining probabilities are not rescaled to make up for the dropped 0.5.
  EXPECT_DOUBLE_EQ(result.front().probability, 0.3);
}

TEST_F(DetectHypotheses, ResetsBeforeEachTextAndAsksForFive) {
  script->setHypotheses("one", {{"fr", 0.9}});
  script->setHypotheses("two", {{"de", 0.9}});
  EXPECT_EQ(codesOf(detectHypotheses("one", *recognizer)), std::vector<std::string>{"fr"});
  // Without the reset the recognizer would see "onetwo" and know nothing.
  EXPECT_EQ(codesOf(detectHypotheses("two", *recognizer)), std::vector<std::string>{"de"});
  EXPECT_EQ(script->resets(), 2);
  EXPECT_EQ(script->maximaAsked(), (std::vector<int>{5, 5}));
  EXPECT_EQ(script->recognizersMade(), 1);
}

TEST_F(DetectHypotheses, IsEmptyForNothingOrOnlyUnd) {
  script->setHypotheses("und only", {{"und", 1.0}});
  EXPECT_TRUE(detectHypotheses("und only", *recognizer).empty());
  // No hypotheses are scripted for this text, so the recognizer itself reports nothing.
  EXPECT_TRUE(detectHypotheses("unknown", *recognizer).empty());
}

// Codes are not normalised at this stage: "EN-gb" keeps its unusual case.
TEST_F(DetectHypotheses, KeepsCodesAsTheRecognizerReportsThem) {
  script->setHypotheses("t", {{"zh-Hant", 0.6}, {"EN-gb", 0.4}});
  EXPECT_EQ(codesOf(detectHypotheses("t", *recognizer)), (std::vector<std::string>{"zh-Hant", "EN-gb"}));
}

struct PickCase {
  const char* name;
  std::string toCode;
  // In the order the recognizer reports them, which need not be sorted.
  Hypotheses hypotheses;
  std::vector<std::string> installed;  // towards toCode; every other pair is unsupported
  std::string expected;
  std::vector<std::string> asked;  // source codes in the order they first reached the engine
};

class PickAutoSource : public testing::TestWithParam<PickCase> {
 protected:
  RestoreProductEngines restore;  // first: outlives the scripts below
  void SetUp() override {
    engine = ScriptedEngine::install();
    script = RecognizerScript::install();
  }
  std::shared_ptr<ScriptedEngine> engine;
  std::shared_ptr<RecognizerScript> script;
};

TEST_P(PickAutoSource, ChoosesTheSourceAndAsksOnlyWhatItNeeds) {
  const PickCase& c = GetParam();
  for (const auto& code : c.installed) engine->setPairStatus(code, c.toCode, AvailabilityStatus::installed);
  script->setHypotheses("text", c.hypotheses);
  const auto recognizer = script->makeRecognizer();
  // Fresh for each case, so no answer from another case can hide a query that this one expects.
  AvailabilityMemo memo;

  // "fallback" is no language code, so a result that came from the fallback cannot be mistaken for
  // a detected language.
  const std::string chosen =
      runOnPool(pickAutoSource("text", c.toCode, Language{c.toCode}, "fallback", *recognizer, memo));

  EXPECT_EQ(chosen, c.expected);
  std::vector<std::string> asked;
  for (const StatusQuery& q : engine->statusQueries()) {
    EXPECT_EQ(q.target, c.toCode);
    // An uninstalled pair is queried once per checker, so neighbouring queries for one source are
    // folded into one entry. This also hides an immediate repeat of the same source; the memo test
    // below counts the raw queries instead.
    if (asked.empty() || asked.back() != q.source) asked.push_back(q.source);
  }
  EXPECT_EQ(asked, c.asked);
}

// A target at 0.65 is returned without a query; at 0.64 it is skipped and ja at 0.36 is tried.
// Candidates from 0.35 up are tried in the first pass and weaker ones in the second, each in
// falling probability, and the search stops at the first installed one. A target that is not
// accepted outright is not returned later either: with ja at 0.5 uninstalled and ko at 0.45, the
// fallback wins.
INSTANTIATE_TEST_SUITE_P(
    Thresholds, PickAutoSource,
    testing::Values(
        PickCase{"TargetAtExactly065IsTheTarget", "ko", {{"ko", 0.65}, {"ja", 0.35}}, {"ja"}, "ko", {}},
        PickCase{"TargetAt064TriesTheOthers", "ko", {{"ko", 0.64}, {"ja", 0.36}}, {"ja"}, "ja", {"ja"}},
        PickCase{"TargetAt064WithNothingInstalledFallsBack", "ko", {{"ko", 0.64}, {"ja", 0.36}}, {},
                 "fallback", {"ja"}},
        PickCase{"CandidateAtExactly035InFirstPass", "ko", {{"ja", 0.5}, {"fr", 0.35}}, {"fr"}, "fr",
                 {"ja", "fr"}},
        PickCase{"CandidateAt034InSecondPass", "ko", {{"ja", 0.5}, {"fr", 0.34}}, {"fr"}, "fr",
                 {"ja", "fr"}},
        // ja is asked in the first pass, ko skipped, fr only in the second
        // pass; the memo spares ja a second series of queries.
        PickCase{"ExampleJaKoFr", "ko", {{"ja", 0.5}, {"ko", 0.3}, {"fr", 0.2}}, {"fr"}, "fr", {"ja", "fr"}},
        PickCase{"RegionalTargetGivesTheTargetCode", "en", {{"en-GB", 0.9}}, {}, "en", {}},
        PickCase{"TraditionalIsNotSimplifiedChinese", "zh-Hans", {{"zh-Hant", 0.9}}, {"zh-Hant"}, "zh-Hant",
                 {"zh-Hant"}},
        PickCase{"OnlyUndFallsBackWithoutQueries", "ko", {{"und", 1.0}}, {"en"}, "fallback", {}},
        PickCase{"NothingFallsBackWithoutQueries", "ko", {}, {"en"}, "fallback", {}},
        PickCase{"EqualProbabilitiesInRecognizerOrder", "ko", {{"fr", 0.4}, {"de", 0.4}}, {"fr", "de"}, "fr",
                 {"fr"}},
        PickCase{"EqualProbabilitiesOtherOrder", "ko", {{"de", 0.4}, {"fr", 0.4}}, {"fr", "de"}, "de", {"de"}},
        PickCase{"TargetBelowTopIsNeverReturned", "ko", {{"ja", 0.5}, {"ko", 0.45}}, {"ko"}, "fallback",
                 {"ja"}},
        PickCase{"UnsortedRecognizerOutputIsSortedFirst", "ko", {{"fr", 0.2}, {"de", 0.7}}, {"fr", "de"}, "de",
                 {"de"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PickAutoSourceMemo, SharesOneMemoAcrossTexts) {
  const RestoreProductEngines restore;
  const auto engine = ScriptedEngine::install();
  const auto script = RecognizerScript::install();
  engine->setPairStatus("fr", "ko", AvailabilityStatus::installed);
  // Applies to each text in the loop. ja leads but is not installed, and fr at 0.3 lies below
  // 0.35, so fr is reached in the second pass.
  script->setDefaultHypotheses({{"ja", 0.6}, {"fr", 0.3}});
  const auto recognizer = script->makeRecognizer();
  // Declared outside the loop so that "b" and "c" reuse the answers gathered for "a". With a memo
  // per text the four queries would become twelve.
  AvailabilityMemo memo;
  for (const char* text : {"a", "b", "c"}) {
    EXPECT_EQ(runOnPool(pickAutoSource(text, "ko", Language{"ko"}, "en", *recognizer, memo)), "fr");
  }
  // ja: three checkers once; fr: the first checker once.
  EXPECT_EQ(engine->statusQueries().size(), 4u);
}

}  // namespace
}  // namespace lumaglot
