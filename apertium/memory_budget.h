// One memory budget over every session of an engine: the PSS of all their
// pipeline programs, read from /proc/<pid>/smaps_rollup. A session's first
// pipeline always starts; an extra one only while the measured memory, with
// what pipelines started in the last few seconds will still grow to and one
// more pipeline of the asking session, stays under the budget. What one more
// costs is the largest loaded pipeline (one measured LOAD_TIME after it was
// first seen) of that session, or else of any session; until one has loaded
// no extra pipeline starts, since a loading one shows too little. Over it, the
// idle extra pipelines of the least recently used sessions are stopped
// first, then the idle pipelines of whole sessions, least recently used
// first; a pipeline in the middle of a call is never stopped for it.
//
// Shared by the engine and its sessions (shared pointers); a mutex guards
// it, so any thread may use it. Sessions register and are held weakly; what
// it asks of them (shed) they do on their own strands.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace lumaglot {

// What the budget needs of a session. Any thread.
class BudgetedSession {
 public:
  virtual ~BudgetedSession() = default;
  // The programs of each running pipeline, the first pipeline first.
  virtual std::vector<std::vector<pid_t>> pipelineProcessIds() const = 0;
  virtual std::chrono::steady_clock::time_point lastUsed() const = 0;
  // Stops the session's idle extra pipelines, or with whole its idle first
  // pipeline too; asynchronously, on the session's strand.
  virtual void shed(bool whole) = 0;
};

class MemoryBudget {
 public:
  using Clock = std::chrono::steady_clock;
  // The PSS of a process in bytes, or 0 once it is gone; tests give their own.
  using Measure = std::function<std::size_t(pid_t)>;

  // The clock is given, so tests can move time by hand.
  explicit MemoryBudget(std::size_t bytes, Measure measure = processPSS,
                        std::function<Clock::time_point()> now = Clock::now);
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  void add(std::weak_ptr<BudgetedSession> session);

  // Whether the session may start one more pipeline now; when it may, the
  // start is counted until it has loaded.
  bool allowsExtra(const BudgetedSession& asking);
  // Measures, at most every MEASURE_INTERVAL, and asks sessions to shed
  // pipelines while the budget is exceeded.
  void check();

  // The last measured PSS of all pipelines, in bytes (measuring when none is
  // recent).
  std::size_t measured();

  static std::size_t processPSS(pid_t pid);

  static constexpr std::chrono::milliseconds MEASURE_INTERVAL{200};
  // How long a new pipeline's programs take to load what they keep.
  static constexpr std::chrono::seconds LOAD_TIME{2};

 private:
  struct Start {
    Clock::time_point at;
    std::size_t bytes;
  };
  struct Member {
    std::weak_ptr<BudgetedSession> session;
    std::vector<std::size_t> pipelineBytes;  // as last measured, the first pipeline first
    std::map<pid_t, Clock::time_point> firstSeen;  // by a pipeline's first program
    std::size_t loadedLargest = 0;
  };
  void measureLocked(Clock::time_point now);
  void shedLocked();
  std::size_t reservedLocked(Clock::time_point now);

  const std::size_t limit;
  const Measure measure;
  const std::function<Clock::time_point()> now;
  std::mutex mutex;  // guards the rest
  std::vector<Member> members;
  std::vector<Start> starts;  // recent extra starts, not loaded yet
  std::size_t total = 0;
  Clock::time_point measuredAt;
  bool everMeasured = false;
};

}  // namespace lumaglot
