/*
 * Runs checkPairInstalled and pairAvailability against a scripted engine and compares both the
 * answer and the exact list of status queries the engine received. The fixture's check helper
 * fixes the target at ko and passes one memo, so a test varies just the source code. Two
 * parameterised suites build on that fixture: a row scripts up to three statuses for de to ko,
 * then lists the queries expected, which pins the order of asking and the point where it stops.
 * Statuses have to be scripted before the call that reads them.
 */
#include "lang/pair_availability.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/support/run_coroutine.h"
#include "tests/support/scripted_engine.h"

namespace lumaglot {
namespace {

using Status = AvailabilityStatus;

class CheckPairInstalled : public testing::Test {
 protected:
  // Members are destroyed in reverse order of declaration, so memo and the engine pointer go first
  // and this one last; declared below engine, it would go before it.
  RestoreProductEngines restore;  // first: outlives the scripts below
  void SetUp() override { engine = ScriptedEngine::install(); }

  // Every call hands over the same memo, so calls within one test build on earlier answers, while
  // the next test gets a new fixture object and an empty memo.
  bool check(const std::string& src) { return runOnPool(checkPairInstalled(src, Language{"ko"}, memo)); }

  std::shared_ptr<ScriptedEngine> engine;
  AvailabilityMemo memo;
};

TEST_F(CheckPairInstalled, SecondQueryOfACodeCostsNothingAndFalseIsRememberedToo) {
  engine->setPairStatus("en", "ko", Status::installed);
  engine->setPairStatus("ja", "ko", Status::supported);

  EXPECT_TRUE(check("en"));
  EXPECT_FALSE(check("ja"));
  // Taken after both first answers, so the comparison below shows that the repeats added no query,
  // however many the first ones needed.
  const std::size_t asked = engine->statusQueries().size();
  // Installed now: the memo still answers, no query reaches the engine.
  engine->setPairStatus("ja", "ko", Status::installed);
  EXPECT_TRUE(check("en"));
  EXPECT_FALSE(check("ja"));
  EXPECT_EQ(engine->statusQueries().size(), asked);
  EXPECT_EQ(memo, (AvailabilityMemo{{"en", true}, {"ja", false}}));
}

TEST_F(CheckPairInstalled, KeysTheMemoByTheCodeExactlyAsPassed) {
  engine->setPairStatus("en", "ko", Status::installed);
  EXPECT_TRUE(check("en"));
  // No status is scripted for EN, so the answer is false; folding the case would have found the
  // true stored for en. The two entries confirm separate keys.
  EXPECT_FALSE(check("EN"));
  EXPECT_EQ(memo.size(), 2u);
}

TEST_F(CheckPairInstalled, SupportedIsNotInstalledAndIsStoredAsFalse) {
  engine->setPairStatus("fr", "ko", Status::supported);
  EXPECT_FALSE(check("fr"));
  // Ends the test when no entry was stored, because the next line reads that entry.
  ASSERT_TRUE(memo.contains("fr"));
  EXPECT_FALSE(memo.at("fr"));
}

// Which checkers answer installed, and the queries expected before the answer.
struct CheckerCase {
  // Becomes the last part of the test's name, so it must be unique in the table and made of
  // letters and digits.
  const char* name;
  std::optional<Status> highFidelity;
  std::optional<Status> lowLatency;
  std::optional<Status> none;
  bool installed;
  // std::nullopt stands for the query made without a strategy.
  std::vector<std::optional<Strategy>> asked;
};

// Adds just the parameter interface: TestWithParam would bring in a second testing::Test beside
// the fixture's own.
class CheckPairInstalledOrder : public CheckPairInstalled,
                                public testing::WithParamInterface<CheckerCase> {};

TEST_P(CheckPairInstalledOrder, AsksTheCheckersInOrderAndStopsAtInstalled) {
  const CheckerCase& c = GetParam();
  if (c.highFidelity) engine->setStatus("de", "ko", Strategy::highFidelity, *c.highFidelity);
  if (c.lowLatency) engine->setStatus("de", "ko", Strategy::lowLatency, *c.lowLatency);
  if (c.none) engine->setStatus("de", "ko", std::nullopt, *c.none);

  EXPECT_EQ(check("de"), c.installed);
  std::vector<StatusQuery> expected;
  // The whole lists are compared, so a missing, additional or reordered query fails even when the
  // answer is right.
  for (const auto& strategy : c.asked) expected.push_back({"de", "ko", strategy});
  EXPECT_EQ(engine->statusQueries(), expected);
}

const std::optional<Status> installed = Status::installed;
const std::optional<Status> supported = Status::supported;
const std::optional<Status> unsupported = Status::unsupported;

// Where a row stops early, the statuses after the stop are installed too, so only the query list
// can reveal asking too far. In LowLatencyAfterTwoQueries, supported does not end the search,
// lowLatency does, and the third status goes unasked.
INSTANTIATE_TEST_SUITE_P(
    Checkers, CheckPairInstalledOrder,
    testing::Values(
        CheckerCase{"HighFidelityFirst", installed, installed, installed, true, {Strategy::highFidelity}},
        CheckerCase{"LowLatencyAfterTwoQueries", supported, installed, installed, true,
                    {Strategy::highFidelity, Strategy::lowLatency}},
        CheckerCase{"NoStrategyAfterThreeQueries", supported, unsupported, installed, true,
                    {Strategy::highFidelity, Strategy::lowLatency, std::nullopt}},
        CheckerCase{"NoneInstalled", supported, supported, supported, false,
                    {Strategy::highFidelity, Strategy::lowLatency, std::nullopt}}),
    [](const auto& info) { return std::string(info.param.name); });

// The one query of a pair, asked in the order first, other, none.
struct AvailabilityCase {
  const char* name;
  Strategy first;
  std::optional<Status> highFidelity;
  std::optional<Status> lowLatency;
  std::optional<Status> none;
  // The strategy is empty both for a pair installed without one and for a pair not installed at
  // all; the status tells the two apart.
  PairAvailability expected;
  std::vector<std::optional<Strategy>> asked;
};

class PairAvailabilityOrder : public CheckPairInstalled, public testing::WithParamInterface<AvailabilityCase> {};

TEST_P(PairAvailabilityOrder, NamesTheStrategyInstalledOrTheStatusWithoutOne) {
  const AvailabilityCase& c = GetParam();
  if (c.highFidelity) engine->setStatus("de", "ko", Strategy::highFidelity, *c.highFidelity);
  if (c.lowLatency) engine->setStatus("de", "ko", Strategy::lowLatency, *c.lowLatency);
  if (c.none) engine->setStatus("de", "ko", std::nullopt, *c.none);

  const PairAvailability answer = runOnPool(pairAvailability(Language{"de"}, Language{"ko"}, c.first));
  EXPECT_EQ(answer.status, c.expected.status);
  EXPECT_EQ(answer.strategy, c.expected.strategy);
  std::vector<StatusQuery> expected;
  for (const auto& strategy : c.asked) expected.push_back({"de", "ko", strategy});
  EXPECT_EQ(engine->statusQueries(), expected);
}

// With lowLatency first and merely supported, OtherStrategySecond moves on to highFidelity and
// names it. When nothing is installed, the status of the third query is the answer: unsupported,
// unsupported, supported gives supported.
INSTANTIATE_TEST_SUITE_P(
    Queries, PairAvailabilityOrder,
    testing::Values(
        AvailabilityCase{"FirstInstalled", Strategy::lowLatency, installed, installed, installed,
                         {Status::installed, Strategy::lowLatency}, {Strategy::lowLatency}},
        AvailabilityCase{"OtherStrategySecond", Strategy::lowLatency, installed, supported, installed,
                         {Status::installed, Strategy::highFidelity}, {Strategy::lowLatency, Strategy::highFidelity}},
        AvailabilityCase{"WithoutStrategyThird", Strategy::highFidelity, supported, unsupported, installed,
                         {Status::installed, std::nullopt},
                         {Strategy::highFidelity, Strategy::lowLatency, std::nullopt}},
        AvailabilityCase{"SupportedWithoutStrategyIsTheAnswer", Strategy::highFidelity, unsupported, unsupported,
                         supported, {Status::supported, std::nullopt},
                         {Strategy::highFidelity, Strategy::lowLatency, std::nullopt}},
        AvailabilityCase{"NothingConfiguredIsUnsupported", Strategy::highFidelity, std::nullopt, std::nullopt,
                         std::nullopt, {Status::unsupported, std::nullopt},
                         {Strategy::highFidelity, Strategy::lowLatency, std::nullopt}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lumaglot
