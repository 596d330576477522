#include "apertium/memory_budget.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace lumaglot {
namespace {

using namespace std::chrono_literals;
constexpr std::size_t MB = 1 << 20;

// A session of made-up processes whose sizes the test sets.
struct FakeSession : BudgetedSession {
  FakeSession(std::vector<std::vector<pid_t>> pipelines, std::chrono::seconds age)
      : pipelines(std::move(pipelines)), used(std::chrono::steady_clock::now() - age) {}
  std::vector<std::vector<pid_t>> pipelineProcessIds() const override { return pipelines; }
  std::chrono::steady_clock::time_point lastUsed() const override { return used; }
  void shed(bool whole) override { sheds.push_back(whole ? "whole" : "extras"); }
  std::vector<std::vector<pid_t>> pipelines;
  std::chrono::steady_clock::time_point used;
  std::vector<std::string> sheds;
};

class MemoryBudgetOfFakes : public testing::Test {
 protected:
  std::map<pid_t, std::size_t> sizes;
  MemoryBudget::Clock::time_point now{std::chrono::hours(1)};
  MemoryBudget budgetOf(std::size_t bytes) {
    return MemoryBudget(bytes, {.measure = measure(), .now = [this] { return now; }});
  }
  // Measured once when first seen and again once loaded.
  void load(MemoryBudget& budget) {
    budget.measured();
    now += MemoryBudget::LOAD_TIME;
    budget.measured();
  }
  std::function<std::size_t(pid_t)> measure() {
    return [this](pid_t pid) { return sizes.contains(pid) ? sizes.at(pid) : 0; };
  }
  // A session of pipelines of `each` bytes, made of two processes each.
  std::shared_ptr<FakeSession> session(int pipelines, std::size_t each, std::chrono::seconds age) {
    std::vector<std::vector<pid_t>> ids;
    for (int p = 0; p < pipelines; ++p) {
      ids.push_back({nextPid, nextPid + 1});
      sizes[nextPid] = each / 2;
      sizes[nextPid + 1] = each - each / 2;
      nextPid += 2;
    }
    return std::make_shared<FakeSession>(ids, age);
  }
  pid_t nextPid = 100;
};

TEST_F(MemoryBudgetOfFakes, AnExtraPipelineStartsOnlyWhileItFitsCountingStartsStillLoading) {
  MemoryBudget budget(400 * MB, {.measure = measure(), .now = [this] { return now; }, .unmeasuredPipelineBytes = 250 * MB});
  const auto a = session(1, 100 * MB, 0s);
  budget.add(a);
  EXPECT_EQ(budget.measured(), 100 * MB);
  // Nothing has loaded yet: the loading pipeline and one more count as the unmeasured size.
  EXPECT_FALSE(budget.allowsExtra(*a));  // 250 loading + 250
  now += MemoryBudget::LOAD_TIME;  // loaded: the session's own pipeline gives the size
  EXPECT_TRUE(budget.allowsExtra(*a));   // 100 + 100
  EXPECT_TRUE(budget.allowsExtra(*a));   // 100 + 100 allowed + 100
  EXPECT_TRUE(budget.allowsExtra(*a));   // 100 + 200 allowed + 100 = 400
  EXPECT_FALSE(budget.allowsExtra(*a));
  now += MemoryBudget::LOAD_TIME;  // the reservations are over; the starts would show in what is measured
  EXPECT_TRUE(budget.allowsExtra(*a));
}

// Pipelines count as they run now, not as last measured: the listing is read
// at each decision, and one no measurement has seen (or seen loaded) counts as
// at least what its session's loaded pipelines take.
TEST_F(MemoryBudgetOfFakes, PipelinesNotYetMeasuredCountAsTheEstimateAndStoppedOnesNotAtAll) {
  MemoryBudget budget = budgetOf(500 * MB);
  const auto big = session(1, 100 * MB, 10s);
  budget.add(big);
  load(budget);
  ASSERT_EQ(budget.measured(), 100 * MB);
  // A burst of three first pipelines, started after the last measurement.
  std::vector<std::shared_ptr<FakeSession>> burst;
  for (int k = 0; k < 3; ++k) {
    burst.push_back(session(1, 10 * MB, 0s));
    budget.add(burst.back());
  }
  EXPECT_TRUE(budget.allowsExtra(*big));  // 100 + 3 x 100 + 100 = 500
  big->pipelines.push_back({nextPid++});  // the start shows: it counts once, not as a reservation too
  EXPECT_FALSE(budget.allowsExtra(*big));  // 600
  const auto late = session(1, 10 * MB, 0s);
  budget.add(late);
  EXPECT_FALSE(budget.allowsExtra(*late));
  // Two of the burst stop before anything measures again.
  burst[0]->pipelines.clear();
  burst[1]->pipelines.clear();
  EXPECT_TRUE(budget.allowsExtra(*late));  // 100 + 100 + 100 + 100 late + 100
}

TEST_F(MemoryBudgetOfFakes, WithoutAMeasuredPipelineOfItsOwnASessionCountsTheLargestOfAny) {
  MemoryBudget budget = budgetOf(250 * MB);
  const auto big = session(1, 150 * MB, 10s);
  const auto fresh = session(0, 0, 0s);
  budget.add(big);
  budget.add(fresh);
  load(budget);
  EXPECT_FALSE(budget.allowsExtra(*fresh));  // 150 + 150 > 250
  // Refused, but not over: nothing is shed.
  EXPECT_TRUE(big->sheds.empty());
  EXPECT_FALSE(budget.allowsExtra(*big));  // its own pipeline's 150 counts the same
}

TEST_F(MemoryBudgetOfFakes, OverTheBudgetTheLeastRecentlyUsedShedExtrasFirstThenWholeSessions) {
  MemoryBudget budget = budgetOf(500 * MB);
  const auto oldest = session(2, 100 * MB, 30s);  // 100 extra
  const auto older = session(3, 100 * MB, 20s);   // 200 extra
  const auto recent = session(2, 100 * MB, 0s);   // 100 extra
  for (const auto& s : {oldest, older, recent}) budget.add(s);
  budget.check();  // 700 of 500: the oldest's extras (100), then the next's (200) suffice
  EXPECT_EQ(oldest->sheds, (std::vector<std::string>{"extras"}));
  EXPECT_EQ(older->sheds, (std::vector<std::string>{"extras"}));
  EXPECT_TRUE(recent->sheds.empty());

  MemoryBudget tight = budgetOf(150 * MB);
  for (const auto& s : {oldest, older, recent}) {
    s->sheds.clear();
    tight.add(s);
  }
  tight.check();  // 700 of 150: every extra (400), then the oldest whole (100), the older whole (100)
  EXPECT_EQ(oldest->sheds, (std::vector<std::string>{"extras", "whole"}));
  EXPECT_EQ(older->sheds, (std::vector<std::string>{"extras", "whole"}));
  EXPECT_EQ(recent->sheds, (std::vector<std::string>{"extras"}));
}

TEST_F(MemoryBudgetOfFakes, UnderTheBudgetNothingIsShedAndGoneSessionsCountNothing) {
  MemoryBudget budget = budgetOf(500 * MB);
  auto a = session(4, 100 * MB, 10s);
  budget.add(a);
  budget.check();
  EXPECT_TRUE(a->sheds.empty());
  EXPECT_EQ(budget.measured(), 400 * MB);
  a.reset();
  now += 1s;  // the figure is old enough to measure again
  EXPECT_EQ(budget.measured(), 0u);
}

TEST(MemoryBudget, ReadsAProcesssPSS) {
  const std::size_t own = processPSS(::getpid());
  EXPECT_GT(own, 1 * MB);
  EXPECT_LT(own, 4096 * MB);
  EXPECT_EQ(processPSS(-1), 0u);
}

}  // namespace
}  // namespace lumaglot
