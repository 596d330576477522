/*
 * Checks which strategies makeSession asks the engine about, in what order, and which one the
 * session is finally made with. Each test installs a scripted engine, sets the availability of the
 * pair ja to ko, runs the coroutine on the task pool and then looks at its outcome. The two
 * tables, one of requests that end in a session and one of requests that end in an error, also
 * compare the engine's logs with what they expect. The last test lets the engine refuse the
 * session itself.
 */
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

// One request and its outcome. The three optional statuses are the engine's answers by strategy,
// with none for the query that names no strategy; asked is the exact sequence of queries expected,
// where nullopt is that same query.
struct FactoryCase {
  const char* name;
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

  // A status left empty is not scripted at all, and the engine answers unsupported for it.
  void configure(std::optional<Status> highFidelity, std::optional<Status> lowLatency, std::optional<Status> none) {
    if (highFidelity) engine->setStatus("ja", "ko", Strategy::highFidelity, *highFidelity);
    if (lowLatency) engine->setStatus("ja", "ko", Strategy::lowLatency, *lowLatency);
    if (none) engine->setStatus("ja", "ko", std::nullopt, *none);
  }

  // Blocks until the coroutine ends and rethrows its exception on the test's own thread, which is
  // what lets the failure tests catch it.
  std::shared_ptr<SessionWorker> make(const std::string& strategyName) {
    return runOnPool(makeSession(Language{"ja"}, Language{"ko"}, strategyName));
  }

  std::shared_ptr<ScriptedEngine> engine;
};

class MakeSession : public FactoryTest, public testing::WithParamInterface<FactoryCase> {};

TEST_P(MakeSession, TriesTheStrategiesInOrderAndReportsTheOneUsed) {
  const FactoryCase& c = GetParam();
  configure(c.highFidelity, c.lowLatency, c.none);
  const auto worker = make(c.strategyName);
  // Both checks must stop the test, since the lines after them go through these pointers.
  ASSERT_NE(worker, nullptr);
  ASSERT_NE(worker->session, nullptr);
  EXPECT_EQ(worker->strategy, c.usedStrategy);
  std::vector<StatusQuery> expected;
  for (const auto& strategy : c.asked) expected.push_back({"ja", "ko", strategy});
  // Compares whole lists, so a query too many, too few or out of order fails, even when the right
  // strategy wins.
  EXPECT_EQ(engine->statusQueries(), expected);
  EXPECT_EQ(engine->sessionsMade(), (std::vector<SessionQuery>{{"ja", "ko", c.sessionStrategy}}));
}

const std::optional<Status> installed = Status::installed;
const std::optional<Status> supported = Status::supported;
const std::optional<Status> unsupported = Status::unsupported;

// Reading a row: in HighFidelityFallsBackToLowLatency the first query gets supported, which is not
// enough, the second gets installed, and the search stops there; the installed status for no
// strategy is never asked for.
INSTANTIATE_TEST_SUITE_P(
    Strategies, MakeSession,
    testing::Values(
        FactoryCase{"LowLatencyInstalledOneQuery", "lowLatency", installed, installed, installed,
                    {Strategy::lowLatency}, "lowLatency", Strategy::lowLatency},
        FactoryCase{"HighFidelityInstalledOneQuery", "highFidelity", installed, installed, installed,
                    {Strategy::highFidelity}, "highFidelity", Strategy::highFidelity},
        FactoryCase{"HighFidelityFallsBackToLowLatency", "highFidelity", supported, installed, installed,
                    {Strategy::highFidelity, Strategy::lowLatency}, "lowLatency", Strategy::lowLatency},
        FactoryCase{"LowLatencyFallsBackToHighFidelity", "lowLatency", installed, supported, installed,
                    {Strategy::lowLatency, Strategy::highFidelity}, "highFidelity", Strategy::highFidelity},
        FactoryCase{"OtherLetterCaseMeansHighFidelity", "LowLatency", installed, installed, installed,
                    {Strategy::highFidelity}, "highFidelity", Strategy::highFidelity},
        FactoryCase{"UnlistedNameMeansHighFidelity", "", supported, installed, installed,
                    {Strategy::highFidelity, Strategy::lowLatency}, "lowLatency", Strategy::lowLatency},
        FactoryCase{"NeitherStrategyGivesDefault", "highFidelity", supported, unsupported, installed,
                    {Strategy::highFidelity, Strategy::lowLatency, std::nullopt}, "default", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

struct FailureCase {
  const char* name;
  std::optional<Status> highFidelity;
  std::optional<Status> lowLatency;
  std::optional<Status> none;
  BridgeError::Kind kind;
  std::size_t queries;
};

class MakeSessionFails : public FactoryTest, public testing::WithParamInterface<FailureCase> {};

// Both rows expect three queries: an error may come only after the two strategies and the query
// without one have been tried.
TEST_P(MakeSessionFails, ByTheLastStatusWithTheLanguagesCodes) {
  const FailureCase& c = GetParam();
  configure(c.highFidelity, c.lowLatency, c.none);
  try {
    make("highFidelity");
    // Without this a call that returns normally would skip the catch block and leave the error
    // unchecked.
    FAIL() << "no error";
  } catch (const BridgeError& e) {
    EXPECT_EQ(e.kind(), c.kind);
    // Building the expected error from the same codes shows that the description names ja and ko
    // in that order.
    const BridgeError expected = c.kind == BridgeError::Kind::notInstalled
                                     ? BridgeError::notInstalled("ja", "ko")
                                     : BridgeError::unsupportedPair("ja", "ko");
    EXPECT_EQ(e.errorDescription(), expected.errorDescription());
  }
  EXPECT_EQ(engine->statusQueries().size(), c.queries);
  EXPECT_TRUE(engine->sessionsMade().empty());
}

INSTANTIATE_TEST_SUITE_P(
    LastStatus, MakeSessionFails,
    testing::Values(
        FailureCase{"SupportedIsNotInstalled", unsupported, unsupported, supported,
                    BridgeError::Kind::notInstalled, 3},
        // Only the status without a strategy decides.
        FailureCase{"UnsupportedLastIsUnsupportedPair", supported, supported, unsupported,
                    BridgeError::Kind::unsupportedPair, 3}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MakeSessionEngineFailure, PassesOnTheEnginesFailureToStartTheSession) {
  const RestoreProductEngines restore;
  const auto engine = ScriptedEngine::install();
  // Every status is installed, so the only thing left to fail is the making of the session.
  engine->setPairStatus("ja", "ko", Status::installed);
  engine->failSessionCreation(true);
  EXPECT_THROW(runOnPool(makeSession(Language{"ja"}, Language{"ko"}, "lowLatency")), std::runtime_error);
}

}  // namespace
}  // namespace lumaglot
