/*
 * Runs translateGroup against a scripted engine and checks what each outcome leaves in the shared
 * session cache. A success stores a worker or reuses the stored one, a failure to make a session
 * stores nothing, and a failed translation removes the worker it used unless another has taken the
 * key since. The cache outlives each test, so the fixture empties it before and after; the session
 * counts and keys checked are then the test's own.
 */
#include "sessions/group_translation.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/bridge_error.h"
#include "base/task_pool.h"
#include "sessions/session_cache.h"
#include "tests/support/run_coroutine.h"
#include "tests/support/scripted_engine.h"

namespace lumaglot {
namespace {

using Texts = std::vector<std::string>;

class TranslateGroup : public testing::Test {
 protected:
  RestoreProductEngines restore;  // first: outlives the scripts below
  void SetUp() override {
    engine = ScriptedEngine::install();
    engine->setPairStatus("ja", "ko", AvailabilityStatus::installed);
    runOnPool(SessionCache::shared().clear());
  }
  void TearDown() override { runOnPool(SessionCache::shared().clear()); }

  GroupTranslation translate(Texts texts, std::string strategy = "lowLatency") {
    return runOnPool(translateGroup("ja", "ko", std::move(strategy), std::move(texts)));
  }
  std::shared_ptr<SessionWorker> cached(const std::string& key) { return runOnPool(SessionCache::shared().get(key)); }

  std::shared_ptr<ScriptedEngine> engine;
};

TEST_F(TranslateGroup, AMissStoresTheNewWorkerAndAHitReusesIt) {
  const GroupTranslation first = translate({" a ", "b"});
  // The engine's answer "[ja>ko]  a " inside the text's own edges.
  EXPECT_EQ(first.translations, (Texts{" [ja>ko]  a ", ScriptedEngine::defaultTranslation("b", "ja", "ko")}));
  EXPECT_EQ(first.strategy, "lowLatency");
  const std::shared_ptr<SessionWorker> worker = cached("ja|ko|lowLatency");
  ASSERT_NE(worker, nullptr);

  EXPECT_EQ(translate({"c"}).translations, Texts{ScriptedEngine::defaultTranslation("c", "ja", "ko")});
  // Still one session after two calls: the second took the worker stored under "ja|ko|lowLatency".
  EXPECT_EQ(engine->sessionsMade().size(), 1u);
  EXPECT_EQ(cached("ja|ko|lowLatency"), worker);
}

TEST_F(TranslateGroup, AFactoryFailureStoresNothing) {
  // Supported but not installed: the call throws before there is a worker to store.
  engine->setPairStatus("ja", "ko", AvailabilityStatus::supported);
  EXPECT_THROW(translate({"a"}), BridgeError);
  EXPECT_TRUE(runOnPool(SessionCache::shared().keys()).empty());
}

// Another batch stores a newer worker under the key while this one's
// translation is under way; the failure must not take that one out.
TEST_F(TranslateGroup, AFailedTranslationKeepsANewerWorkerStoredMeanwhile) {
  // Fills the key first, so that the failing batch below works with a cached worker.
  translate({"warm"});
  engine->failTranslations("ja", "ko");
  engine->setTranslationDelay(std::chrono::milliseconds(100));
  // Forgets the warm-up call, which would otherwise end the wait below at once.
  engine->clearCounters();
  std::future<GroupTranslation> failing =
      asio::co_spawn(taskPool(), translateGroup("ja", "ko", "lowLatency", {"a"}), asio::use_future);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Once the engine has the call, the batch already holds the old worker. Storing the newer one
  // sooner could let the batch pick it up instead.
  while (engine->translationCalls().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(engine->translationCalls().size(), 1u);
  // Has no session, as only its identity is compared.
  const auto newer = std::make_shared<SessionWorker>(nullptr, "highFidelity");
  runOnPool(SessionCache::shared().set("ja|ko|lowLatency", newer));

  EXPECT_THROW(failing.get(), std::runtime_error);
  EXPECT_EQ(cached("ja|ko|lowLatency"), newer);
}

TEST_F(TranslateGroup, AFailedTranslationDropsTheWorkerItUsed) {
  translate({"warm"});
  engine->failTranslations("ja", "ko");
  EXPECT_THROW(translate({"a"}), std::runtime_error);
  EXPECT_EQ(cached("ja|ko|lowLatency"), nullptr);
}

}  // namespace
}  // namespace lumaglot
