// How often an Apertium mode's pipelines may fail to start: after
// MAX_FAILED_STARTS failed starts (a program that cannot be spawned, or a
// pipeline that ends before its first answer) within FAILED_START_WINDOW,
// starts are refused for START_PAUSE with the last start error, so that a
// broken mode fails its calls at once instead of being started again and
// again. Shared by every session of one mode, also one that replaces another:
// a mutex guards it, so any thread may use it. The clock is given, so tests
// can move time by hand.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace lumaglot {

class StartBudget {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t MAX_FAILED_STARTS = 3;
  static constexpr std::chrono::seconds FAILED_START_WINDOW{60};
  static constexpr std::chrono::seconds START_PAUSE{30};

  explicit StartBudget(std::function<Clock::time_point()> now = Clock::now);
  StartBudget(const StartBudget&) = delete;
  StartBudget& operator=(const StartBudget&) = delete;

  // The error to fail a start with while starts are refused; empty while a
  // start may be tried.
  std::optional<std::string> refusal() const;
  // A start failed with this error.
  void recordFailure(std::string error);

 private:
  const std::function<Clock::time_point()> now;
  mutable std::mutex mutex;
  std::deque<Clock::time_point> failures;  // within the window, oldest first
  std::optional<Clock::time_point> refusedUntil;
  std::string lastError;
};

}  // namespace lumaglot
