#include "sessions/session_worker.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <stdexcept>

#include "base/task_pool.h"
#include "tests/support/run_coroutine.h"
#include "tests/support/scripted_engine.h"

namespace lumaglot {
namespace {

class SessionWorkerTest : public testing::Test {
 protected:
  RestoreProductEngines restore;  // first: outlives the scripts below
  void SetUp() override {
    engine = ScriptedEngine::install();
    session = runOnPool(engine->makeSession(Language{"en"}, Language{"es"}, Strategy::lowLatency));
  }
  std::shared_ptr<ScriptedEngine> engine;
  std::shared_ptr<TranslationSession> session;
};

TEST_F(SessionWorkerTest, SendsTheWholeListInOneCallAndReturnsTheResponsesUnchanged) {
  // A count the worker does not check: it hands back what the session says.
  engine->setResponseShaper([](std::vector<TranslationResponse> responses) {
    responses.pop_back();
    return responses;
  });
  SessionWorker worker(session, "lowLatency");
  const auto responses = runOnPool(worker.translate({{"a"}, {"b"}, {"c"}}));
  ASSERT_EQ(engine->translationCalls().size(), 1u);
  EXPECT_EQ(engine->translationCalls()[0].requests.size(), 3u);
  ASSERT_EQ(responses.size(), 2u);
  EXPECT_EQ(responses[0].targetText, ScriptedEngine::defaultTranslation("a", "en", "es"));
  EXPECT_EQ(responses[1].targetText, ScriptedEngine::defaultTranslation("b", "en", "es"));
  EXPECT_EQ(worker.strategy, "lowLatency");
}

TEST_F(SessionWorkerTest, PassesTheFailureOnUnchanged) {
  engine->failTranslations("en", "es");
  SessionWorker worker(session, "highFidelity");
  try {
    runOnPool(worker.translate({{"a"}}));
    FAIL() << "no failure";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "scripted translation failure for en->es");
  }
  // The worker itself is unchanged and serves the next call.
  EXPECT_EQ(runOnPool(worker.translate({{"a"}})).size(), 1u);
}

TEST_F(SessionWorkerTest, LetsASecondCallInWhileTheFirstIsOutstanding) {
  // Each call waits inside the engine until both are there: a worker held
  // across the engine's wait would never let the second one in.
  engine->holdTranslationsUntilOutstanding(2);
  auto worker = std::make_shared<SessionWorker>(session, "highFidelity");
  auto first = asio::co_spawn(taskPool(), worker->translate({{"a"}}), asio::use_future);
  auto second = asio::co_spawn(taskPool(), worker->translate({{"b"}}), asio::use_future);
  EXPECT_EQ(first.get().at(0).targetText, ScriptedEngine::defaultTranslation("a", "en", "es"));
  EXPECT_EQ(second.get().at(0).targetText, ScriptedEngine::defaultTranslation("b", "en", "es"));
  EXPECT_EQ(engine->mostTranslationsOutstanding(), 2);
}

}  // namespace
}  // namespace lumaglot
