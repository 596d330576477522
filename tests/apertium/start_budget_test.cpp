/*
 * Moves a clock by hand to pin down when a StartBudget begins and stops refusing starts; refusal()
 * gives the latest failure's text while it refuses and nullopt otherwise.
 */
#include "apertium/start_budget.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

namespace lumaglot {
namespace {

using namespace std::chrono_literals;

// A budget on a clock the test moves by hand.
class StartBudgetOnAFakeClock : public testing::Test {
 protected:
  StartBudget::Clock::time_point now{std::chrono::hours(1)};
  // The lambda reads the fixture's now, which is declared first and so is initialised before the
  // budget.
  StartBudget budget{[this] { return now; }};
};

TEST_F(StartBudgetOnAFakeClock, ThreeFailuresWithinAMinuteRefuseStartsForThirtySeconds) {
  EXPECT_EQ(budget.refusal(), std::nullopt);
  budget.recordFailure("first");
  now += 20s;
  budget.recordFailure("second");
  EXPECT_EQ(budget.refusal(), std::nullopt);
  // The third failure comes 20 + 39 = 59 seconds after the first, just inside the minute.
  now += 39s;
  budget.recordFailure("third");
  EXPECT_EQ(budget.refusal(), "third");
  now += 29s;
  EXPECT_EQ(budget.refusal(), "third");
  now += 1s;
  EXPECT_EQ(budget.refusal(), std::nullopt);
}

TEST_F(StartBudgetOnAFakeClock, FailuresMoreThanAMinuteApartNeverRefuse) {
  for (int failure = 0; failure < 10; ++failure) {
    budget.recordFailure("failure " + std::to_string(failure));
    EXPECT_EQ(budget.refusal(), std::nullopt) << failure;
    // Three failures in a row span 2 * 31 = 62 seconds, so no minute holds more than two.
    now += 31s;
  }
}

// After a pause the count starts again: three more failures before the next.
TEST_F(StartBudgetOnAFakeClock, AfterAPauseThreeMoreFailuresAreAllowed) {
  for (const char* error : {"a", "b", "c"}) budget.recordFailure(error);
  // The first three failures are still under a minute old here; if they counted, "d" alone would
  // bring a refusal.
  now += 30s;
  ASSERT_EQ(budget.refusal(), std::nullopt);
  budget.recordFailure("d");
  budget.recordFailure("e");
  EXPECT_EQ(budget.refusal(), std::nullopt);
  budget.recordFailure("f");
  EXPECT_EQ(budget.refusal(), "f");
}

TEST(StartBudget, RunsOnTheSteadyClockByDefault) {
  StartBudget budget;
  for (const char* error : {"a", "b"}) budget.recordFailure(error);
  EXPECT_EQ(budget.refusal(), std::nullopt);
  budget.recordFailure("c");
  EXPECT_EQ(budget.refusal(), "c");
}

}  // namespace
}  // namespace lumaglot
