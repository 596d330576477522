/*
 * Checks the session cache's order and limit: it holds eight keys, from the least to the most
 * recently used, and a ninth evicts the first in that order. Setting a key or finding it with get
 * moves it to the recent end, while a miss changes nothing. Removal names both key and worker, and
 * takes effect only if that worker is the one stored. The calls are coroutines, which the fixture
 * runs on the task pool one at a time; the concurrent test starts many together.
 */
#include "sessions/session_cache.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <algorithm>
#include <future>
#include <string>
#include <vector>

#include "base/task_pool.h"
#include "tests/support/run_coroutine.h"
#include "tests/support/scripted_engine.h"

namespace lumaglot {
namespace {

using Keys = std::vector<std::string>;

class SessionCacheTest : public testing::Test {
 protected:
  // Workers here have no session: the tests compare pointers and never translate.
  std::shared_ptr<SessionWorker> worker(std::string strategy = "highFidelity") {
    return std::make_shared<SessionWorker>(nullptr, std::move(strategy));
  }
  void set(const std::string& key, std::shared_ptr<SessionWorker> w) { runOnPool(cache.set(key, std::move(w))); }
  void set(const std::string& key) { set(key, worker()); }
  std::shared_ptr<SessionWorker> get(const std::string& key) { return runOnPool(cache.get(key)); }
  Keys keys() { return runOnPool(cache.keys()); }

  SessionCache cache{taskPool().get_executor()};
};

TEST_F(SessionCacheTest, NinthKeyEvictsTheFirstKeySet) {
  const Keys all{"k1", "k2", "k3", "k4", "k5", "k6", "k7", "k8", "k9"};
  for (const auto& key : all) set(key);
  EXPECT_EQ(get("k1"), nullptr);
  EXPECT_EQ(keys(), Keys(all.begin() + 1, all.end()));
  for (std::size_t i = 1; i < all.size(); ++i) EXPECT_NE(get(all[i]), nullptr) << all[i];
}

TEST_F(SessionCacheTest, GetMovesAKeyToTheRecentEnd) {
  for (const char* key : {"A", "B", "C", "D", "E", "F", "G", "H"}) set(key);
  ASSERT_NE(get("A"), nullptr);
  set("I");
  EXPECT_EQ(keys(), (Keys{"C", "D", "E", "F", "G", "H", "A", "I"}));
  EXPECT_EQ(get("B"), nullptr);
}

TEST_F(SessionCacheTest, GetOfAnAbsentKeyLeavesTheOrder) {
  for (const char* key : {"A", "B", "C"}) set(key);
  EXPECT_EQ(get("Z"), nullptr);
  EXPECT_EQ(keys(), (Keys{"A", "B", "C"}));
}

TEST_F(SessionCacheTest, ReplacingAKeyEvictsNothing) {
  for (const char* key : {"A", "B", "C", "D", "E", "F", "G", "H"}) set(key);
  const auto replacement = worker("lowLatency");
  set("A", replacement);
  // The cache was full, yet B stays: a key already present needs no new place, it only moves to
  // the end.
  EXPECT_EQ(keys(), (Keys{"B", "C", "D", "E", "F", "G", "H", "A"}));
  EXPECT_EQ(get("A"), replacement);
}

TEST_F(SessionCacheTest, RemoveDropsTheKeyAndKeepsTheOthersInOrder) {
  for (const char* key : {"A", "C", "D"}) set(key);
  const auto b = worker();
  set("B", b);
  runOnPool(cache.remove("B", b));
  EXPECT_EQ(get("B"), nullptr);
  EXPECT_EQ(keys(), (Keys{"A", "C", "D"}));
  runOnPool(cache.remove("absent", b));
  EXPECT_EQ(keys(), (Keys{"A", "C", "D"}));
  // Three left: eight new keys evict only the three oldest.
  for (const char* key : {"n1", "n2", "n3", "n4", "n5", "n6", "n7", "n8"}) set(key);
  // Three and eight make eleven, so A, C and D go. B, already removed, takes up no place in the
  // count.
  EXPECT_EQ(keys(), (Keys{"n1", "n2", "n3", "n4", "n5", "n6", "n7", "n8"}));
}

// A batch whose worker failed removes only that worker: another batch may
// have stored a newer one under the key meanwhile.
TEST_F(SessionCacheTest, RemoveKeepsAnotherWorkerStoredUnderTheKey) {
  const auto failed = worker();
  const auto newer = worker();
  set("A", failed);
  set("B");
  set("A", newer);
  runOnPool(cache.remove("A", failed));
  EXPECT_EQ(get("A"), newer);
  EXPECT_EQ(keys(), (Keys{"B", "A"}));
  // A null worker matches no stored one, so it is no way to remove a key regardless of its worker.
  runOnPool(cache.remove("A", nullptr));
  EXPECT_EQ(get("A"), newer);
}

TEST_F(SessionCacheTest, AnEvictedWorkerLivesOnWhileSomeoneHoldsIt) {
  const auto held = worker("lowLatency");
  std::weak_ptr<SessionWorker> watch = held;
  set("first", held);
  // Eight further keys fill every place and push "first" out.
  for (int i = 0; i < 8; ++i) set("other" + std::to_string(i));
  EXPECT_EQ(get("first"), nullptr);
  EXPECT_FALSE(watch.expired());
  EXPECT_EQ(held->strategy, "lowLatency");
}

TEST_F(SessionCacheTest, ConcurrentCallersKeepTheMapAndTheOrderInStep) {
  // One worker per key, so that a remove matches whenever its key holds it.
  std::vector<std::shared_ptr<SessionWorker>> workers;
  for (int i = 0; i < 12; ++i) workers.push_back(worker());
  std::vector<std::future<void>> running;
  for (int i = 0; i < 64; ++i) {
    running.push_back(asio::co_spawn(taskPool(), cache.set("k" + std::to_string(i % 12), workers[i % 12]),
                                     asio::use_future));
    // Removes mostly hit other keys than the set beside them: i = 1 sets k1 and removes k5, i = 5
    // sets k5 and removes k1. Twelve keys for eight places add evictions to the mix.
    const int removed = (i * 5) % 12;
    running.push_back(asio::co_spawn(taskPool(), cache.remove("k" + std::to_string(removed), workers[removed]),
                                     asio::use_future));
  }
  // Waits for every call and rethrows what one threw, so the checks below see a cache at rest.
  for (auto& f : running) f.get();
  const Keys order = keys();
  // Which keys remain depends on how the calls interleaved, so only the limit and the agreement of
  // keys() with get() can be checked.
  EXPECT_LE(order.size(), 8u);
  for (const auto& key : order) EXPECT_NE(get(key), nullptr) << key;
  // The other direction: a key missing from the order must be missing from the map too, or it
  // could never be evicted.
  for (int i = 0; i < 12; ++i) {
    const std::string key = "k" + std::to_string(i);
    if (std::find(order.begin(), order.end(), key) == order.end()) {
      EXPECT_EQ(get(key), nullptr) << key;
    }
  }
}

TEST(SessionCacheShared, IsOneInstance) { EXPECT_EQ(&SessionCache::shared(), &SessionCache::shared()); }

}  // namespace
}  // namespace lumaglot
