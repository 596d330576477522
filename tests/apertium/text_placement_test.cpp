#include "apertium/text_placement.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

namespace lumaglot {
namespace {

using Places = std::vector<std::size_t>;

struct PlacementCase {
  const char* name;
  std::vector<std::size_t> loads;
  std::vector<std::size_t> costs;
  Places places;
  friend void PrintTo(const PlacementCase& row, std::ostream* out) { *out << row.name; }
};

class PlaceTexts : public testing::TestWithParam<PlacementCase> {};

TEST_P(PlaceTexts, EachToTheLeastLoadedCountingTheCallsOwn) {
  EXPECT_EQ(placeTexts(GetParam().loads, GetParam().costs), GetParam().places);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, PlaceTexts,
    testing::Values(PlacementCase{"OnePipelineTakesAll", {500}, {10, 20, 30}, {0, 0, 0}},
                    PlacementCase{"EqualTextsAlternate", {0, 0}, {100, 100, 100, 100}, {0, 1, 0, 1}},
                    PlacementCase{"ABusyPipelineGetsNothingUntilTheOthersCatchUp", {1000, 0, 0},
                                  {300, 300, 300, 300}, {1, 2, 1, 2}},
                    PlacementCase{"OneLargeTextLeavesTheSmallOnesToTheOthers", {0, 0}, {9000, 100, 100, 100},
                                  {0, 1, 1, 1}},
                    PlacementCase{"AnEmptyCallGoesNowhere", {0, 0}, {}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TextPlacement, APipelineThatHasNotAnsweredCountsItsStartUp) {
  EXPECT_EQ(placementLoad(100, true), 100u);
  EXPECT_EQ(placementLoad(100, false), 100u + START_COST_BYTES);
  // A cold pipeline gets a text only once the warm one holds more than a start's worth.
  EXPECT_EQ(leastLoaded({placementLoad(START_COST_BYTES - 1, true), placementLoad(0, false)}), 0u);
  EXPECT_EQ(leastLoaded({placementLoad(START_COST_BYTES + 1, true), placementLoad(0, false)}), 1u);
  EXPECT_EQ(textCost(0), TEXT_COST_BYTES);
}

// A fragment's links and styles weigh little beside its words: two
// paragraphs of equal text, one with long attributes, go to two pipelines.
TEST(TextPlacement, MarkupCountsAtAFractionOfText) {
  EXPECT_EQ(textCost(100, 8 * MARKUP_SHARE), 100 + 8 + TEXT_COST_BYTES);
  EXPECT_EQ(placeTexts({0, 0}, {textCost(400, 2000), textCost(400), textCost(400), textCost(400, 2000)}),
            (Places{0, 1, 1, 0}));
}

TEST(TextPlacement, ALargeCallStartsTheOthersAndOneThatFindsEveryPipelineBusyStartsOneMore) {
  EXPECT_EQ(pipelinesToStart(SPREAD_BYTES, false, 3), 0U);
  EXPECT_EQ(pipelinesToStart(SPREAD_BYTES + 1, false, 3), 3U);
  EXPECT_EQ(pipelinesToStart(SPREAD_BYTES + 1, true, 2), 2U);
  EXPECT_EQ(pipelinesToStart(10, true, 3), 1U);
  EXPECT_EQ(pipelinesToStart(10, true, 0), 0U);
}

// A queue that a pipeline clears within BUSY_TIME (a page's few calls at once)
// or one it holds while still loading is not worth a pipeline that would load
// as long; a stream of calls that keeps it busy is.
TEST(TextPlacement, APipelineIsBusyForSpreadingOnceItHasHeldTextsForBusyTimeAfterAnswering) {
  struct Case {
    std::size_t queued;
    bool answered;
    std::chrono::milliseconds heldFor;
    bool busy;
  };
  const Case cases[] = {
      {.queued = 100, .answered = true, .heldFor = BUSY_TIME, .busy = true},
      {.queued = 100, .answered = true, .heldFor = BUSY_TIME - std::chrono::milliseconds(1), .busy = false},
      {.queued = 100, .answered = false, .heldFor = 10 * BUSY_TIME, .busy = false},  // still loading
      {.queued = 0, .answered = true, .heldFor = 10 * BUSY_TIME, .busy = false},      // a probe only
  };
  for (const Case& c : cases) {
    EXPECT_EQ(busyForSpreading(c.queued, c.answered, c.heldFor), c.busy)
        << c.queued << " queued, answered " << c.answered << ", held " << c.heldFor.count() << " ms";
  }
}

TEST(TextPlacement, AFailedPipelinesTextGoesAgainOnceUnlessItWasToBlame) {
  EXPECT_EQ(fateOf({.blamed = false, .sentBefore = false}), TextFate::sendAgain);
  EXPECT_EQ(fateOf({.blamed = false, .sentBefore = true}), TextFate::failCall);
  EXPECT_EQ(fateOf({.blamed = true, .sentBefore = false}), TextFate::failCall);
}

}  // namespace
}  // namespace lumaglot
