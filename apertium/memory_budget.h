// One memory budget over every session of an engine: the PSS of all their
// pipeline programs, read from /proc/<pid>/smaps_rollup. A session's first
// pipeline always starts; an extra one only while the pipelines that run now
// and one more pipeline of the asking session stay under the budget. The
// running pipelines are listed afresh for each decision: a loaded one (one
// measured LOAD_TIME after it was first seen) counts as last measured, any
// other (loading, or started since the last measurement, first pipelines of
// a burst over many sessions included) as at least its session's estimate,
// and an extra allowed counts until it shows in the listing. The estimate,
// what one more costs, is the largest loaded pipeline of that session, or
// else of any session, or else, before any has loaded (a loading one shows
// too little), unmeasuredPipelineBytes. Over it, the
// idle extra pipelines of the least recently used sessions are stopped
// first, then the idle pipelines of whole sessions, least recently used
// first; a pipeline in the middle of a call is never stopped for it.
//
// Reading every program's smaps_rollup walks its page tables (about 2 ms a
// program under load), so the budget measures rarely and off the pipelines'
// thread: before an extra start when its figure is older than measureEvery,
// and as calls come when older than checkEvery; the measurement runs where
// the runner puts it (the entry gives the task pool; by default, at once on
// the caller's thread), and decisions use the latest figure.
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
#include <set>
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

// The PSS of a process in bytes, from its smaps_rollup; 0 once it is gone.
std::size_t processPSS(pid_t pid);

struct MemoryBudgetOptions {
  // The PSS of a process in bytes, or 0 once it is gone; tests give their own.
  std::function<std::size_t(pid_t)> measure = processPSS;
  // The clock, so tests can move time by hand.
  std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now;
  // Runs a measurement; empty: at once. Used only when the budget is owned
  // by a shared pointer, which the measurement then holds.
  std::function<void(std::function<void()>)> runner = nullptr;
  std::chrono::milliseconds measureEvery{1000};
  std::chrono::milliseconds checkEvery{5000};
  // About what an English-Spanish pipeline takes once loaded.
  std::size_t unmeasuredPipelineBytes = std::size_t{128} << 20;
};

class MemoryBudget : public std::enable_shared_from_this<MemoryBudget> {
 public:
  using Clock = std::chrono::steady_clock;
  using Options = MemoryBudgetOptions;

  explicit MemoryBudget(std::size_t bytes, Options options = {});
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  void add(std::weak_ptr<BudgetedSession> session);

  // Whether the session may start one more pipeline now; when it may, the
  // start is counted until the session lists it (or LOAD_TIME has passed).
  bool allowsExtra(const BudgetedSession& asking);
  // Measures when the figure is older than checkEvery; any measurement that
  // finds the budget exceeded asks sessions to shed pipelines.
  void check();

  // The PSS of all pipelines, in bytes, as last measured (measuring first
  // when that is older than measureEvery and the runner runs at once).
  std::size_t measured();

  // How long a new pipeline's programs take to load what they keep.
  static constexpr std::chrono::seconds LOAD_TIME{2};

 private:
  // An extra start allowed, counted until its pipeline shows in the
  // session's listing (runs: how many ran when it was allowed) or has loaded.
  struct Start {
    Clock::time_point at;
    std::size_t bytes;
    const BudgetedSession* session;
    std::size_t runs;
  };
  // By a pipeline's first program, as last measured.
  struct Member {
    std::weak_ptr<BudgetedSession> session;
    std::map<pid_t, std::size_t> pipelineBytes;
    std::size_t firstBytes = 0;  // the first pipeline's
    std::map<pid_t, Clock::time_point> firstSeen;
    std::set<pid_t> loaded;  // measured LOAD_TIME after first seen
    std::size_t loadedLargest = 0;
  };
  void measureIfOlder(std::chrono::milliseconds age);
  void measureNow(std::vector<std::shared_ptr<BudgetedSession>> sessions,
                  std::vector<std::vector<std::vector<pid_t>>> pipelines);
  void shedLocked();
  std::size_t reservedLocked(Clock::time_point now);

  const std::size_t limit;
  const Options options;
  std::mutex mutex;  // guards the rest
  bool measuring = false;
  std::vector<Member> members;
  std::vector<Start> starts;  // recent extra starts, not loaded yet
  std::size_t total = 0;
  Clock::time_point measuredAt;
  bool everMeasured = false;
};

}  // namespace lumaglot
