/*
 * Tests the health report that collectHealth builds by asking the engine about a fixed list of
 * language pairs and for its supported languages. The pair queries overlap, but the report lists
 * installed pairs in the list's order. An engine failure shrinks the report and never fails it.
 * Each test scripts the engine first and then collects, because the answers are read during the
 * call.
 */
#include "service/health_report.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/run_coroutine.h"
#include "tests/support/scripted_engine.h"

namespace lumaglot {
namespace {

using Labels = std::vector<std::string>;
using Status = AvailabilityStatus;

// The tests' own copy of the pairs and their order. It must match the list behind collectHealth,
// since the delays and the expected labels below are built on it.
const std::vector<std::pair<std::string, std::string>> HEALTH_PAIRS{
    {"en", "ko"}, {"ko", "en"}, {"ja", "ko"}, {"zh-Hans", "ko"}, {"en", "ja"}};

class CollectHealth : public testing::Test {
 protected:
  RestoreProductEngines restore;  // first: outlives the scripts below
  void SetUp() override { engine = ScriptedEngine::install(); }

  // runOnPool waits for the result, so cfg lives until the coroutine has finished with it.
  HealthResponsePayload collect(Config cfg = configWithToken("")) { return runOnPool(collectHealth(cfg)); }

  static Config configWithToken(std::string token) {
    Config cfg;
    cfg.token = std::move(token);
    return cfg;
  }

  std::shared_ptr<ScriptedEngine> engine;
};

TEST_F(CollectHealth, ListsInstalledPairsInListOrderWhenTheQueriesFinishInReverse) {
  for (std::size_t i = 0; i < HEALTH_PAIRS.size(); ++i) {
    const auto& [source, target] = HEALTH_PAIRS[i];
    // No strategy is given because the health queries carry none.
    engine->setStatus(source, target, std::nullopt, Status::installed);
    // The delays run 300, 240, 180, 120 and 60 ms, so the first pair of the list answers last.
    engine->setStatusDelay(source, target, std::chrono::milliseconds(60 * (HEALTH_PAIRS.size() - i)));
  }
  const auto report = collect();
  // The queries really overlapped and finished last-first.
  EXPECT_EQ(engine->statusCompletionOrder(), (Labels{"en->ja", "zh-Hans->ko", "ja->ko", "ko->en", "en->ko"}));
  EXPECT_EQ(report.installedPairs, (Labels{"en->ko", "ko->en", "ja->ko", "zh-Hans->ko", "en->ja"}));
}

TEST_F(CollectHealth, AsksEachPairOnceWithoutAStrategy) {
  collect();
  std::vector<StatusQuery> queries = engine->statusQueries();
  // Overlapping queries may be recorded in any order, so they are sorted before the comparison.
  std::sort(queries.begin(), queries.end(), [](const auto& a, const auto& b) {
    return std::tie(a.source, a.target) < std::tie(b.source, b.target);
  });
  EXPECT_EQ(queries, (std::vector<StatusQuery>{{"en", "ja", std::nullopt},
                                               {"en", "ko", std::nullopt},
                                               {"ja", "ko", std::nullopt},
                                               {"ko", "en", std::nullopt},
                                               {"zh-Hans", "ko", std::nullopt}}));
  EXPECT_EQ(engine->supportedLanguageQueries(), 1);
}

// A pair that is merely supported still needs a download and is left out.
TEST_F(CollectHealth, ListsOnlyInstalledPairs) {
  engine->setPairStatus("ja", "ko", Status::installed);
  engine->setPairStatus("en", "ko", Status::supported);
  EXPECT_EQ(collect().installedPairs, Labels{"ja->ko"});
}

TEST_F(CollectHealth, IsOkWithNothingInstalledAndNoLanguages) {
  const auto report = collect();
  EXPECT_TRUE(report.ok);
  EXPECT_TRUE(report.installedPairs.empty());
  EXPECT_EQ(report.supportedCount, 0);
  EXPECT_EQ(report.engine, "apple-translation");
}

TEST_F(CollectHealth, NeverFailsWhenTheEngineDoes) {
  for (const auto& [source, target] : HEALTH_PAIRS) engine->setPairStatus(source, target, Status::installed);
  // Only the failing pair drops out. The other four keep their order, and the failed language
  // query counts as 0 languages instead of ending the report.
  engine->failStatus("ko", "en");
  engine->failSupportedLanguages(true);
  const auto report = collect();
  EXPECT_TRUE(report.ok);
  EXPECT_EQ(report.supportedCount, 0);
  EXPECT_EQ(report.installedPairs, (Labels{"en->ko", "ja->ko", "zh-Hans->ko", "en->ja"}));
}

TEST_F(CollectHealth, CountsTheSupportedLanguages) {
  std::vector<std::string> codes;
  for (int i = 0; i < 20; ++i) codes.push_back("l" + std::to_string(i));
  engine->setSupportedLanguages(codes);
  EXPECT_EQ(collect().supportedCount, 20);
}

TEST_F(CollectHealth, StrategiesFollowTheVersionTest) {
  EXPECT_EQ(collect().strategies, (Labels{"highFidelity", "lowLatency"}));
  // Without strategy support the report must not offer highFidelity, so lowLatency is the only
  // name left.
  engine->setOffersStrategies(false);
  EXPECT_EQ(collect().strategies, Labels{"lowLatency"});
}

// The report says that a token is required and carries the host and port from the configuration.
// The second call differs in its token, which is what flips the flag.
TEST_F(CollectHealth, ReportsHostPortAndWhetherATokenIsRequired) {
  Config cfg = configWithToken("s3cret-token");
  cfg.host = "localhost";
  cfg.port = 5000;
  const auto report = collect(cfg);
  EXPECT_EQ(report.host, "localhost");
  EXPECT_EQ(report.port, 5000);
  EXPECT_TRUE(report.authRequired);
  EXPECT_FALSE(collect(configWithToken("")).authRequired);
}

}  // namespace
}  // namespace lumaglot
