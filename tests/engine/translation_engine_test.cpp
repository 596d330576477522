#include "engine/translation_engine.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/run_coroutine.h"
#include "tests/support/scripted_engine.h"

namespace lumaglot {
namespace {

class ProcessEngine : public testing::Test {
 protected:
  RestoreProductEngines restore;
};

TEST_F(ProcessEngine, IsTheOneInstalledAndAbsentBeforeAnyInstall) {
  installTranslationEngine(nullptr);
  EXPECT_THROW(translationEngine(), std::logic_error);
  EXPECT_THROW(translationStrategiesOffered(), std::logic_error);
  EXPECT_EQ(installedWordLexicons(), nullptr);

  const std::shared_ptr<ScriptedEngine> engine = ScriptedEngine::install();
  EXPECT_EQ(translationEngine(), engine);
  EXPECT_TRUE(translationStrategiesOffered());
  engine->setOffersStrategies(false);
  EXPECT_FALSE(translationStrategiesOffered());
  EXPECT_EQ(installedWordLexicons(), nullptr);
  const auto lexicons = std::make_shared<WordListLexicons>(
      std::vector<std::pair<std::string, std::vector<std::string>>>{{"es", {"casa"}}});
  engine->setWordLexicons(lexicons);
  EXPECT_EQ(installedWordLexicons(), lexicons);

  installTranslationEngine(nullptr);
  EXPECT_THROW(translationEngine(), std::logic_error);
  EXPECT_EQ(installedWordLexicons(), nullptr);
}

// Each way of asking reaches the process engine with the checker's strategy,
// and its answer comes back unchanged.
struct CheckerCase {
  const char* name;
  std::optional<Strategy> strategy;
  friend void PrintTo(const CheckerCase& row, std::ostream* out) { *out << row.name; }
};

class LanguageAvailabilityAsks : public testing::TestWithParam<CheckerCase> {
 protected:
  RestoreProductEngines restore;
};

TEST_P(LanguageAvailabilityAsks, TheProcessEngineWithItsStrategy) {
  const std::optional<Strategy> strategy = GetParam().strategy;
  const std::shared_ptr<ScriptedEngine> engine = ScriptedEngine::install();
  engine->setStatus("en", "ko", strategy, AvailabilityStatus::installed);
  engine->setStatus("en", "ca", strategy, AvailabilityStatus::supported);
  engine->setSupportedLanguages({"en", "ko", "ca"});
  const LanguageAvailability checker = strategy ? LanguageAvailability(*strategy) : LanguageAvailability();

  EXPECT_EQ(runOnPool(checker.status({"en"}, {"ko"})), AvailabilityStatus::installed);
  EXPECT_EQ(runOnPool(availabilityStatus(strategy, {"en"}, {"ca"})), AvailabilityStatus::supported);
  EXPECT_EQ(runOnPool(checker.status({"en"}, {"ja"})), AvailabilityStatus::unsupported);
  EXPECT_EQ(engine->statusQueries(), (std::vector<StatusQuery>{{"en", "ko", strategy},
                                                               {"en", "ca", strategy},
                                                               {"en", "ja", strategy}}));
  std::vector<std::string> codes;
  for (const Language& language : runOnPool(checker.supportedLanguages())) codes.push_back(language.identifier);
  EXPECT_EQ(codes, (std::vector<std::string>{"en", "ko", "ca"}));
  EXPECT_EQ(engine->supportedLanguageQueries(), 1);
}

INSTANTIATE_TEST_SUITE_P(Checkers, LanguageAvailabilityAsks,
                         testing::Values(CheckerCase{"WithoutAStrategy", std::nullopt},
                                         CheckerCase{"LowLatency", Strategy::lowLatency},
                                         CheckerCase{"HighFidelity", Strategy::highFidelity}),
                         [](const auto& info) { return std::string(info.param.name); });

// A checker keeps the engine it was made with: an engine installed later
// answers only checkers made after it.
TEST_F(ProcessEngine, ACheckerKeepsTheEngineItWasMadeWith) {
  const std::shared_ptr<ScriptedEngine> first = ScriptedEngine::install();
  first->setPairStatus("en", "ko", AvailabilityStatus::installed);
  const LanguageAvailability checker;
  const std::shared_ptr<ScriptedEngine> second = ScriptedEngine::install();
  EXPECT_EQ(runOnPool(checker.status({"en"}, {"ko"})), AvailabilityStatus::installed);
  EXPECT_EQ(runOnPool(LanguageAvailability().status({"en"}, {"ko"})), AvailabilityStatus::unsupported);
  EXPECT_EQ(first->statusQueries().size(), 1u);
  EXPECT_EQ(second->statusQueries().size(), 1u);
}

}  // namespace
}  // namespace lumaglot
