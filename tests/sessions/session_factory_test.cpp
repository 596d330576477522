#include "sessions/session_factory.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/bridge_error.h"
#include "tests/support/run_coroutine.h"
#include "tests/support/scripted_engine.h"

namespace lumaglot {
namespace {

using Status = AvailabilityStatus;

struct FactoryCase {
  const char* name;
  bool offersStrategies;
  std::string strategyName;
  std::optional<Status> highFidelity;
  std::optional<Status> lowLatency;
  std::optional<Status> none;
  std::vector<std::optional<Strategy>> asked;
  std::string usedStrategy;
  std::optional<Strategy> sessionStrategy;
};

class FactoryTest : public testing::Test {
 protected:
  RestoreProductEngines restore;  // first: outlives the scripts below
  void SetUp() override { engine = ScriptedEngine::install(); }

  void configure(bool offersStrategies, std::optional<Status> highFidelity, std::optional<Status> lowLatency,
                 std::optional<Status> none) {
    engine->setOffersStrategies(offersStrategies);
    if (highFidelity) engine->setStatus("ja", "ko", Strategy::highFidelity, *highFidelity);
    if (lowLatency) engine->setStatus("ja", "ko", Strategy::lowLatency, *lowLatency);
    if (none) engine->setStatus("ja", "ko", std::nullopt, *none);
  }

  std::shared_ptr<TranslationSession> make(const std::string& strategyName, std::string& used) {
    return runOnPool(makeSession(Language{"ja"}, Language{"ko"}, "ja-code", "ko-code", strategyName, used));
  }

  std::shared_ptr<ScriptedEngine> engine;
};

class MakeSession : public FactoryTest, public testing::WithParamInterface<FactoryCase> {};

TEST_P(MakeSession, TriesTheStrategiesInOrderAndReportsTheOneUsed) {
  const FactoryCase& c = GetParam();
  configure(c.offersStrategies, c.highFidelity, c.lowLatency, c.none);
  std::string used = "untouched";
  const auto session = make(c.strategyName, used);
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(used, c.usedStrategy);
  std::vector<StatusQuery> expected;
  for (const auto& strategy : c.asked) expected.push_back({"ja", "ko", strategy});
  EXPECT_EQ(engine->statusQueries(), expected);
  EXPECT_EQ(engine->sessionsMade(), (std::vector<SessionQuery>{{"ja", "ko", c.sessionStrategy}}));
}

const std::optional<Status> installed = Status::installed;
const std::optional<Status> supported = Status::supported;
const std::optional<Status> unsupported = Status::unsupported;

INSTANTIATE_TEST_SUITE_P(
    Strategies, MakeSession,
    testing::Values(
        FactoryCase{"LowLatencyInstalledOneQuery", true, "lowLatency", installed, installed, installed,
                    {Strategy::lowLatency}, "lowLatency", Strategy::lowLatency},
        FactoryCase{"HighFidelityInstalledOneQuery", true, "highFidelity", installed, installed, installed,
                    {Strategy::highFidelity}, "highFidelity", Strategy::highFidelity},
        FactoryCase{"HighFidelityFallsBackToLowLatency", true, "highFidelity", supported, installed, installed,
                    {Strategy::highFidelity, Strategy::lowLatency}, "lowLatency", Strategy::lowLatency},
        FactoryCase{"LowLatencyFallsBackToHighFidelity", true, "lowLatency", installed, supported, installed,
                    {Strategy::lowLatency, Strategy::highFidelity}, "highFidelity", Strategy::highFidelity},
        FactoryCase{"OtherLetterCaseMeansHighFidelity", true, "LowLatency", installed, installed, installed,
                    {Strategy::highFidelity}, "highFidelity", Strategy::highFidelity},
        FactoryCase{"UnlistedNameMeansHighFidelity", true, "", supported, installed, installed,
                    {Strategy::highFidelity, Strategy::lowLatency}, "lowLatency", Strategy::lowLatency},
        FactoryCase{"NeitherStrategyGivesDefault", true, "highFidelity", supported, unsupported, installed,
                    {Strategy::highFidelity, Strategy::lowLatency, std::nullopt}, "default", std::nullopt},
        FactoryCase{"OlderSystemReportsLowLatency", false, "highFidelity", installed, installed, installed,
                    {std::nullopt}, "lowLatency", std::nullopt},
        FactoryCase{"OlderSystemIgnoresTheName", false, "default", unsupported, unsupported, installed,
                    {std::nullopt}, "lowLatency", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

struct FailureCase {
  const char* name;
  bool offersStrategies;
  std::optional<Status> highFidelity;
  std::optional<Status> lowLatency;
  std::optional<Status> none;
  BridgeError::Kind kind;
  std::size_t queries;
};

class MakeSessionFails : public FactoryTest, public testing::WithParamInterface<FailureCase> {};

TEST_P(MakeSessionFails, ByTheLastStatusAndLeavesUsedStrategy) {
  const FailureCase& c = GetParam();
  configure(c.offersStrategies, c.highFidelity, c.lowLatency, c.none);
  std::string used = "untouched";
  try {
    make("highFidelity", used);
    FAIL() << "no error";
  } catch (const BridgeError& e) {
    EXPECT_EQ(e.kind(), c.kind);
    const BridgeError expected = c.kind == BridgeError::Kind::notInstalled
                                     ? BridgeError::notInstalled("ja-code", "ko-code")
                                     : BridgeError::unsupportedPair("ja-code", "ko-code");
    EXPECT_EQ(e.errorDescription(), expected.errorDescription());
  }
  EXPECT_EQ(used, "untouched");
  EXPECT_EQ(engine->statusQueries().size(), c.queries);
  EXPECT_TRUE(engine->sessionsMade().empty());
}

INSTANTIATE_TEST_SUITE_P(
    LastStatus, MakeSessionFails,
    testing::Values(
        FailureCase{"SupportedIsNotInstalled", true, unsupported, unsupported, supported,
                    BridgeError::Kind::notInstalled, 3},
        // Only the status without a strategy decides.
        FailureCase{"UnsupportedLastIsUnsupportedPair", true, supported, supported, unsupported,
                    BridgeError::Kind::unsupportedPair, 3},
        FailureCase{"OlderSystemSupported", false, installed, installed, supported,
                    BridgeError::Kind::notInstalled, 1},
        FailureCase{"OlderSystemUnsupported", false, installed, installed, unsupported,
                    BridgeError::Kind::unsupportedPair, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MakeSessionEngineFailure, LeavesUsedStrategyWhenTheEngineCannotStartTheSession) {
  const RestoreProductEngines restore;
  const auto engine = ScriptedEngine::install();
  engine->setPairStatus("ja", "ko", Status::installed);
  engine->failSessionCreation(true);
  std::string used = "untouched";
  EXPECT_THROW(runOnPool(makeSession(Language{"ja"}, Language{"ko"}, "ja", "ko", "lowLatency", used)),
               std::runtime_error);
  EXPECT_EQ(used, "untouched");
}

}  // namespace
}  // namespace lumaglot
