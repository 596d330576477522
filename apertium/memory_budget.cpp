#include "apertium/memory_budget.h"

#include <algorithm>
#include <fstream>
#include <numeric>
#include <set>
#include <string>
#include <utility>

namespace lumaglot {

MemoryBudget::MemoryBudget(std::size_t bytes, Options options) : limit(bytes), options(std::move(options)) {}

std::size_t processPSS(pid_t pid) {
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

// Every pipeline that runs now counts, listed afresh: one that has not
// loaded yet (or that no measurement has seen) as at least the estimate of
// its session, so a burst of starts over many sessions is charged before the
// measurements can see it, and one stopped since the last measurement no
// longer counts.
bool MemoryBudget::allowsExtra(const BudgetedSession& asking) {
  measureIfOlder(options.measureEvery);
  std::lock_guard lock(mutex);
  std::size_t any = 0;
  for (const Member& member : members) any = std::max(any, member.loadedLargest);
  const auto estimateOf = [&](const Member& member) {
    return member.loadedLargest > 0 ? member.loadedLargest : any > 0 ? any : options.unmeasuredPipelineBytes;
  };
  const Clock::time_point at = options.now();
  std::erase_if(starts, [&](const Start& start) { return at - start.at >= LOAD_TIME; });
  std::size_t charged = 0;
  std::size_t estimate = any > 0 ? any : options.unmeasuredPipelineBytes;  // a session not added
  std::size_t askingRuns = 0;
  for (const Member& member : members) {
    const std::shared_ptr<BudgetedSession> session = member.session.lock();
    if (!session) continue;
    std::size_t runs = 0;
    for (const std::vector<pid_t>& pipeline : session->pipelineProcessIds()) {
      if (pipeline.empty()) continue;
      ++runs;
      const auto known = member.pipelineBytes.find(pipeline.front());
      const std::size_t bytes = known == member.pipelineBytes.end() ? 0 : known->second;
      charged += member.loaded.contains(pipeline.front()) ? bytes : std::max(bytes, estimateOf(member));
    }
    // A start allowed before shows in the listing once its programs run.
    std::erase_if(starts, [&](const Start& start) { return start.session == session.get() && start.runs < runs; });
    if (session.get() == &asking) {
      estimate = estimateOf(member);
      askingRuns = runs;
    }
  }
  charged += reservedLocked(at);
  if (charged + estimate > limit) return false;
  starts.push_back({.at = at, .bytes = estimate, .session = &asking, .runs = askingRuns});
  return true;
}

void MemoryBudget::check() { measureIfOlder(options.checkEvery); }

std::size_t MemoryBudget::measured() {
  measureIfOlder(options.measureEvery);
  std::lock_guard lock(mutex);
  return total;
}

// The programs are listed under the lock and read outside it.
void MemoryBudget::measureIfOlder(std::chrono::milliseconds age) {
  std::vector<std::shared_ptr<BudgetedSession>> sessions;
  std::vector<std::vector<std::vector<pid_t>>> pipelines;
  {
    std::lock_guard lock(mutex);
    if (measuring || (everMeasured && options.now() - measuredAt < age)) return;
    measuring = true;
    std::erase_if(members, [](const Member& member) { return member.session.expired(); });
    for (const Member& member : members) {
      if (std::shared_ptr<BudgetedSession> session = member.session.lock()) {
        pipelines.push_back(session->pipelineProcessIds());
        sessions.push_back(std::move(session));
      }
    }
  }
  const std::shared_ptr<MemoryBudget> self = weak_from_this().lock();
  if (!self || !options.runner) {
    measureNow(std::move(sessions), std::move(pipelines));
    return;
  }
  options.runner([self, sessions = std::move(sessions), pipelines = std::move(pipelines)]() mutable {
    self->measureNow(std::move(sessions), std::move(pipelines));
  });
}

void MemoryBudget::measureNow(std::vector<std::shared_ptr<BudgetedSession>> sessions,
                              std::vector<std::vector<std::vector<pid_t>>> pipelines) {
  std::vector<std::vector<std::size_t>> bytes(pipelines.size());
  for (std::size_t k = 0; k < pipelines.size(); ++k) {
    for (const std::vector<pid_t>& pipeline : pipelines[k]) {
      std::size_t sum = 0;
      for (const pid_t pid : pipeline) sum += options.measure(pid);
      bytes[k].push_back(sum);
    }
  }
  std::lock_guard lock(mutex);
  const Clock::time_point at = options.now();
  total = 0;
  for (Member& member : members) {
    const std::shared_ptr<BudgetedSession> session = member.session.lock();
    const auto found = std::find(sessions.begin(), sessions.end(), session);
    member.pipelineBytes.clear();
    member.firstBytes = 0;
    if (!session || found == sessions.end()) continue;  // added meanwhile: measured next time
    const std::size_t k = static_cast<std::size_t>(found - sessions.begin());
    std::map<pid_t, Clock::time_point> seen;
    std::set<pid_t> loaded;
    for (std::size_t p = 0; p < pipelines[k].size(); ++p) {
      total += bytes[k][p];
      if (p == 0) member.firstBytes = bytes[k][p];
      if (pipelines[k][p].empty()) continue;
      const pid_t first = pipelines[k][p].front();
      member.pipelineBytes[first] = bytes[k][p];
      const auto known = member.firstSeen.find(first);
      const Clock::time_point since = known == member.firstSeen.end() ? at : known->second;
      seen[first] = since;
      if (at - since >= LOAD_TIME) {
        loaded.insert(first);
        member.loadedLargest = std::max(member.loadedLargest, bytes[k][p]);
      }
    }
    member.firstSeen = std::move(seen);
    member.loaded = std::move(loaded);
  }
  measuredAt = at;
  everMeasured = true;
  measuring = false;
  std::erase_if(starts, [&](const Start& start) { return at - start.at >= LOAD_TIME; });
  if (total > limit) shedLocked();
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
    const std::size_t first = member.firstBytes;
    std::size_t all = 0;
    for (const auto& [pid, bytes] : member.pipelineBytes) all += bytes;
    candidates.push_back({.session = session, .lastUsed = session->lastUsed(), .first = first, .extras = all - first});
  }
  std::sort(candidates.begin(), candidates.end(),
            [](const Candidate& a, const Candidate& b) { return a.lastUsed < b.lastUsed; });
  // A little under the budget: when programs that shared pages end, those
  // that stay are counted the whole of them.
  std::size_t over = total - limit + limit / 16;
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
