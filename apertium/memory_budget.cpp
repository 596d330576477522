#include "apertium/memory_budget.h"

#include <algorithm>
#include <fstream>
#include <numeric>
#include <string>
#include <utility>

namespace lumaglot {

MemoryBudget::MemoryBudget(std::size_t bytes, Measure measure, std::function<Clock::time_point()> now)
    : limit(bytes), measure(std::move(measure)), now(std::move(now)) {}

std::size_t MemoryBudget::processPSS(pid_t pid) {
  std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
  for (std::string line; std::getline(rollup, line);) {
    if (!line.starts_with("Pss:")) continue;
    std::size_t kilobytes = 0;
    for (const char c : line) {
      if (c >= '0' && c <= '9') kilobytes = kilobytes * 10 + static_cast<std::size_t>(c - '0');
    }
    return kilobytes * 1024;
  }
  return 0;
}

void MemoryBudget::add(std::weak_ptr<BudgetedSession> session) {
  std::lock_guard lock(mutex);
  Member member;
  member.session = std::move(session);
  members.push_back(std::move(member));
}

bool MemoryBudget::allowsExtra(const BudgetedSession& asking) {
  std::lock_guard lock(mutex);
  const Clock::time_point at = now();
  if (!everMeasured || at - measuredAt >= MEASURE_INTERVAL) measureLocked(at);
  std::size_t own = 0;
  std::size_t any = 0;
  for (const Member& member : members) {
    any = std::max(any, member.loadedLargest);
    if (std::shared_ptr<BudgetedSession> session = member.session.lock(); session.get() == &asking) {
      own = member.loadedLargest;
    }
  }
  const std::size_t estimate = own > 0 ? own : any;
  if (estimate == 0) return false;
  if (total + reservedLocked(at) + estimate > limit) {
    shedLocked();
    return false;
  }
  starts.push_back({.at = at, .bytes = estimate});
  return true;
}

void MemoryBudget::check() {
  std::lock_guard lock(mutex);
  const Clock::time_point at = now();
  if (everMeasured && at - measuredAt < MEASURE_INTERVAL) return;
  measureLocked(at);
  if (total > limit) shedLocked();
}

std::size_t MemoryBudget::measured() {
  std::lock_guard lock(mutex);
  const Clock::time_point at = now();
  if (!everMeasured || at - measuredAt >= MEASURE_INTERVAL) measureLocked(at);
  return total;
}

void MemoryBudget::measureLocked(Clock::time_point at) {
  std::erase_if(members, [](const Member& member) { return member.session.expired(); });
  total = 0;
  for (Member& member : members) {
    member.pipelineBytes.clear();
    const std::shared_ptr<BudgetedSession> session = member.session.lock();
    if (!session) continue;
    std::map<pid_t, Clock::time_point> seen;
    for (const std::vector<pid_t>& pipeline : session->pipelineProcessIds()) {
      std::size_t bytes = 0;
      for (const pid_t pid : pipeline) bytes += measure(pid);
      member.pipelineBytes.push_back(bytes);
      total += bytes;
      if (pipeline.empty()) continue;
      const auto found = member.firstSeen.find(pipeline.front());
      const Clock::time_point since = found == member.firstSeen.end() ? at : found->second;
      seen[pipeline.front()] = since;
      if (at - since >= LOAD_TIME) member.loadedLargest = std::max(member.loadedLargest, bytes);
    }
    member.firstSeen = std::move(seen);
  }
  measuredAt = at;
  everMeasured = true;
  std::erase_if(starts, [&](const Start& start) { return at - start.at >= LOAD_TIME; });
}

std::size_t MemoryBudget::reservedLocked(Clock::time_point at) {
  std::erase_if(starts, [&](const Start& start) { return at - start.at >= LOAD_TIME; });
  return std::accumulate(starts.begin(), starts.end(), std::size_t{0},
                         [](std::size_t sum, const Start& start) { return sum + start.bytes; });
}

// Least recently used first: their idle extra pipelines, then, while that is
// not enough, their idle first pipelines too. What a session frees is known
// at the next measurement; until then its pipelines count as freed.
void MemoryBudget::shedLocked() {
  if (total <= limit) return;
  struct Candidate {
    std::shared_ptr<BudgetedSession> session;
    Clock::time_point lastUsed;
    std::size_t first;
    std::size_t extras;
  };
  std::vector<Candidate> candidates;
  for (const Member& member : members) {
    std::shared_ptr<BudgetedSession> session = member.session.lock();
    if (!session || member.pipelineBytes.empty()) continue;
    const std::size_t first = member.pipelineBytes.front();
    const std::size_t all = std::accumulate(member.pipelineBytes.begin(), member.pipelineBytes.end(), std::size_t{0});
    candidates.push_back({.session = session, .lastUsed = session->lastUsed(), .first = first, .extras = all - first});
  }
  std::sort(candidates.begin(), candidates.end(),
            [](const Candidate& a, const Candidate& b) { return a.lastUsed < b.lastUsed; });
  std::size_t over = total - limit;
  for (const bool whole : {false, true}) {
    for (const Candidate& candidate : candidates) {
      const std::size_t freed = whole ? candidate.first : candidate.extras;
      if (freed == 0) continue;
      candidate.session->shed(whole);
      if (freed >= over) return;
      over -= freed;
    }
  }
}

}  // namespace lumaglot
