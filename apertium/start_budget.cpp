#include "apertium/start_budget.h"

#include <utility>

namespace lumaglot {

StartBudget::StartBudget(std::function<Clock::time_point()> now) : now(std::move(now)) {}

std::optional<std::string> StartBudget::refusal() const {
  std::lock_guard lock(mutex);
  if (refusedUntil && now() < *refusedUntil) return lastError;
  return std::nullopt;
}

void StartBudget::recordFailure(std::string error) {
  std::lock_guard lock(mutex);
  const Clock::time_point at = now();
  lastError = std::move(error);
  failures.push_back(at);
  while (!failures.empty() && at - failures.front() > FAILED_START_WINDOW) failures.pop_front();
  if (failures.size() >= MAX_FAILED_STARTS) {
    // The count starts again after the pause: a mode that stays broken gets
    // three more tries per pause.
    refusedUntil = at + START_PAUSE;
    failures.clear();
  }
}

}  // namespace lumaglot
