/*
 * Works out, from the numbers and flags passed in and no stored state, how many pipelines to start
 * and where each text goes.
 */
#include "apertium/text_placement.h"

#include <algorithm>

namespace lumaglot {

std::size_t pipelinesToStart(std::size_t callCost, bool everyRunningPipelineBusy, std::size_t notRunning) {
  // A cost of exactly 8192 is not large and falls to the busy rule.
  if (callCost > SPREAD_BYTES) return notRunning;
  return everyRunningPipelineBusy ? std::min<std::size_t>(notRunning, 1) : 0;
}

bool busyForSpreading(std::size_t queuedCost, bool answered, std::chrono::steady_clock::duration heldFor) {
  return queuedCost > 0 && answered && heldFor >= BUSY_TIME;
}

// The copy of loads grows with each placement: loads {0, 100} with costs {200, 50, 50} give places
// 0, 1, 1.
std::vector<std::size_t> placeTexts(std::vector<std::size_t> loads, const std::vector<std::size_t>& costs) {
  std::vector<std::size_t> places;
  places.reserve(costs.size());
  for (const std::size_t cost : costs) {
    const std::size_t k = leastLoaded(loads);
    places.push_back(k);
    loads[k] += cost;
  }
  return places;
}

std::size_t leastLoaded(const std::vector<std::size_t>& loads) {
  return static_cast<std::size_t>(std::min_element(loads.begin(), loads.end()) - loads.begin());
}

TextFate fateOf(FailedText text) {
  return text.blamed || text.sentBefore ? TextFate::failCall : TextFate::sendAgain;
}

}  // namespace lumaglot
