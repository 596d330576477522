/*
 * Keeps the process's one engine in a mutex-guarded shared pointer and asks it about language
 * pairs. Installing replaces the pointer; queries copy it under the lock and call the engine after
 * releasing it. A replaced engine therefore lives until its last holder lets go.
 */
#include "engine/translation_engine.h"

#include <mutex>
#include <stdexcept>
#include <utility>

namespace lumaglot {

namespace {

std::mutex engineMutex;
std::shared_ptr<TranslationEngine> processEngine;  // guarded by engineMutex

}  // namespace

std::shared_ptr<TranslationEngine> translationEngine() {
  std::lock_guard lock(engineMutex);
  // The entry installs the engine before any mode runs; a query before that
  // is a fault of the program, not of a request.
  if (!processEngine) throw std::logic_error("no translation engine is installed");
  return processEngine;
}

// Passing null uninstalls: translationEngine() then throws, while installedWordLexicons() returns
// null.
void installTranslationEngine(std::shared_ptr<TranslationEngine> engine) {
  std::lock_guard lock(engineMutex);
  processEngine = std::move(engine);
}

std::shared_ptr<const WordLexicons> installedWordLexicons() {
  std::shared_ptr<TranslationEngine> engine;
  {
    // The lock covers only the copy; an engine calling back into these functions under this
    // non-recursive mutex would deadlock.
    std::lock_guard lock(engineMutex);
    engine = processEngine;
  }
  return engine ? engine->wordLexicons() : nullptr;
}

asio::awaitable<PairAvailability> pairAvailability(Language source, Language target, Strategy first) {
  // Held across every co_await, so all queries reach the same engine even if another is installed
  // meanwhile.
  const std::shared_ptr<TranslationEngine> engine = translationEngine();
  const Strategy second = first == Strategy::lowLatency ? Strategy::highFidelity : Strategy::lowLatency;
  for (const Strategy strategy : {first, second}) {
    if (co_await engine->status(source, target, strategy) == AvailabilityStatus::installed) {
      co_return PairAvailability{.status = AvailabilityStatus::installed, .strategy = strategy};
    }
  }
  // The last use of the pair, so it may be moved; the loop had to pass copies.
  const AvailabilityStatus without = co_await engine->status(std::move(source), std::move(target), std::nullopt);
  co_return PairAvailability{.status = without, .strategy = std::nullopt};
}

}  // namespace lumaglot
