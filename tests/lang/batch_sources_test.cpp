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
  BatchSources detect(Texts texts, std::string from, std::string to) {
    return runOnPool(detectSources(std::move(texts), std::move(from), std::move(to)));
  }

  std::shared_ptr<ScriptedEngine> engine;
  std::shared_ptr<RecognizerScript> script;
};

TEST_F(DetectSources, AGivenSourceIsEveryTextsNormalisedCodeAndAsksNothing) {
  const BatchSources sources = detect({"a", "b", "c"}, " zh-cn", "PT");
  EXPECT_EQ(sources.toCode, "pt-BR");
  EXPECT_EQ(sources.detected, Texts(3, "zh-Hans"));
  ASSERT_EQ(sources.groups.size(), 1u);
  EXPECT_EQ(sources.groups[0].source, "zh-Hans");
  EXPECT_EQ(sources.groups[0].indices, (Indices{0, 1, 2}));
  EXPECT_FALSE(sources.groups[0].inTarget);
  EXPECT_TRUE(engine->statusQueries().empty());
  EXPECT_EQ(script->recognizersMade(), 0);
}

TEST_F(DetectSources, AGivenSourceInTheTargetLanguageMarksItsGroup) {
  const BatchSources sources = detect({"one"}, "en", "EN");
  ASSERT_EQ(sources.groups.size(), 1u);
  EXPECT_TRUE(sources.groups[0].inTarget);
}

TEST_F(DetectSources, AutoGroupsInTheOrderOfTheirFirstTextWithOneRecognizer) {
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
  EXPECT_TRUE(sources.groups[1].inTarget);
  EXPECT_EQ(sources.groups[2].indices, (Indices{2}));
  EXPECT_FALSE(sources.groups[0].inTarget || sources.groups[2].inTarget);
  EXPECT_EQ(script->recognizersMade(), 1);
  // The sample first, then each text.
  EXPECT_EQ(script->processedTexts(), (Texts{"fr1\nko1\nja1\nfr2", "fr1", "ko1", "ja1", "fr2"}));
}

}  // namespace
}  // namespace lumaglot
