// Many batches at once over shared cache entries, against the scripted
// engine: small enough for the ThreadSanitizer build, which runs only this.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <algorithm>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/task_pool.h"
#include "service/batch_translation.h"
#include "sessions/session_cache.h"
#include "tests/support/run_coroutine.h"
#include "tests/support/scripted_engine.h"

namespace lumaglot {
namespace {

using Texts = std::vector<std::string>;

// Scripts three installed pairs into Korean and a recognizer that is sure of each text. Korean
// needs no pair, because a Korean text comes back as it is.
class BatchConcurrency : public testing::Test {
 protected:
  RestoreProductEngines restore;  // first: outlives the scripts below
  void SetUp() override {
    engine = ScriptedEngine::install();
    script = RecognizerScript::install();
    for (const char* source : {"ja", "fr", "de"}) {
      engine->setPairStatus(source, "ko", AvailabilityStatus::installed);
      script->setHypotheses(std::string(source) + " text", {{source, 0.9}});
    }
    script->setHypotheses("ko text", {{"ko", 0.9}});
    // The delay keeps translations in flight long enough for batches to meet on the same cached
    // workers. With instant answers they would tend to run one after another.
    engine->setTranslationDelay(std::chrono::milliseconds(1));
    // The cache is shared by the whole process, so entries from another test would change the key
    // and session counts checked below.
    runOnPool(SessionCache::shared().clear());
  }
  void TearDown() override { runOnPool(SessionCache::shared().clear()); }

  std::shared_ptr<ScriptedEngine> engine;
  std::shared_ptr<RecognizerScript> script;
};

// What one batch sends, together with the language expected for each text, so that its result can
// be checked without detecting anything again.
struct Batch {
  Texts texts;
  Texts sources;
  std::string strategy;
};

// Batch i mixes the three languages and Korean in its own order and size.
Batch batchNumber(int i) {
  static const Texts languages{"ja", "fr", "de", "ko"};
  static const Texts strategies{"highFidelity", "lowLatency", "default", "fast"};
  Batch batch;
  batch.strategy = strategies[static_cast<std::size_t>(i) % strategies.size()];
  // Sizes run from 3 to 7, and the step through the languages is 1, 2 or 3. For i = 2 there are 5
  // texts at step 3: indexes 2, 5, 8, 11 and 14 modulo 4 give de, fr, ja, ko, de, under the
  // strategy "default".
  for (int t = 0; t < 3 + i % 5; ++t) {
    const std::string& source = languages[static_cast<std::size_t>(i + t * (1 + i % 3)) % languages.size()];
    batch.texts.push_back(source + " text");
    batch.sources.push_back(source);
  }
  return batch;
}

// 3 pairs under 4 strategy names: 12 keys for 8 places.
TEST_F(BatchConcurrency, EveryAnswerIsRightWhileWorkersAreEvictedAndShared) {
  for (int round = 0; round < 3; ++round) {
    std::vector<Batch> batches;
    std::vector<std::future<TranslateResponsePayload>> running;
    for (int i = 0; i < 48; ++i) {
      // Adding the round shifts the numbering by one each time, so a later round sends nearly the
      // same batches from different positions.
      batches.push_back(batchNumber(i + round));
      running.push_back(asio::co_spawn(
          taskPool(), appleTranslateBatch(batches.back().texts, "auto", "ko", batches.back().strategy),
          asio::use_future));
    }
    // The futures are read in launch order, whatever order the batches finish in, so running[i]
    // always belongs to batches[i]. An exception inside a batch would surface at get().
    for (std::size_t i = 0; i < running.size(); ++i) {
      const TranslateResponsePayload result = running[i].get();
      const Batch& batch = batches[i];
      EXPECT_EQ(result.detected, batch.sources) << "batch " << i;
      // This has to be an ASSERT: the loop below indexes translations by the batch's own texts and
      // would read past the end of a shorter result.
      ASSERT_EQ(result.translations.size(), batch.texts.size());
      for (std::size_t t = 0; t < batch.texts.size(); ++t) {
        const std::string expected = batch.sources[t] == "ko"
                                         ? batch.texts[t]
                                         : ScriptedEngine::defaultTranslation(batch.texts[t], batch.sources[t], "ko");
        EXPECT_EQ(result.translations[t], expected) << "batch " << i << " text " << t;
      }
    }
  }
  // All 144 batches have finished by now, so the count is stable. It must be exactly the capacity:
  // more would mean eviction lost track, fewer that entries vanished without a failure.
  EXPECT_EQ(runOnPool(SessionCache::shared().keys()).size(), 8u);
  // Misses happened after evictions, not only at the start.
  EXPECT_GT(engine->sessionsMade().size(), 12u);
}

// Good and failing batches share the target and the strategy, so their keys differ in the source
// alone. Just three keys are in play, fewer than the 8 places, so eviction cannot explain a
// missing ja or fr entry.
TEST_F(BatchConcurrency, FailingTranslationsBesideGoodOnesRemoveOnlyTheirOwnKey) {
  engine->setPairStatus("es", "ko", AvailabilityStatus::installed);
  // The count is far above the 32 failing batches, so none of them gets a good answer by coming
  // late.
  engine->failTranslations("es", "ko", 1000);
  std::vector<std::future<TranslateResponsePayload>> good;
  std::vector<std::future<TranslateResponsePayload>> failing;
  for (int i = 0; i < 32; ++i) {
    good.push_back(asio::co_spawn(taskPool(), appleTranslateBatch({"ja text", "fr text"}, "auto", "ko", "lowLatency"),
                                  asio::use_future));
    failing.push_back(
        asio::co_spawn(taskPool(), appleTranslateBatch({"hola"}, "es", "ko", "lowLatency"), asio::use_future));
  }
  for (auto& f : good) {
    EXPECT_EQ(f.get().translations, (Texts{ScriptedEngine::defaultTranslation("ja text", "ja", "ko"),
                                           ScriptedEngine::defaultTranslation("fr text", "fr", "ko")}));
  }
  for (auto& f : failing) EXPECT_THROW(f.get(), std::runtime_error);
  // Read after both sets of futures are drained, when no batch is left to add or remove an entry.
  const Texts keys = runOnPool(SessionCache::shared().keys());
  EXPECT_EQ(std::count(keys.begin(), keys.end(), "es|ko|lowLatency"), 0);
  EXPECT_EQ(std::count(keys.begin(), keys.end(), "ja|ko|lowLatency"), 1);
  EXPECT_EQ(std::count(keys.begin(), keys.end(), "fr|ko|lowLatency"), 1);
}

}  // namespace
}  // namespace lumaglot
