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

void installTranslationEngine(std::shared_ptr<TranslationEngine> engine) {
  std::lock_guard lock(engineMutex);
  processEngine = std::move(engine);
}

std::shared_ptr<const WordLexicons> installedWordLexicons() {
  std::shared_ptr<TranslationEngine> engine;
  {
    std::lock_guard lock(engineMutex);
    engine = processEngine;
  }
  return engine ? engine->wordLexicons() : nullptr;
}

bool translationStrategiesOffered() { return translationEngine()->offersStrategies(); }

LanguageAvailability::LanguageAvailability() : engine(translationEngine()) {}

LanguageAvailability::LanguageAvailability(Strategy preferredStrategy)
    : engine(translationEngine()), preferredStrategy(preferredStrategy) {}

asio::awaitable<LanguageAvailability::Status> LanguageAvailability::status(Language from, Language to) const {
  co_return co_await engine->status(std::move(from), std::move(to), preferredStrategy);
}

asio::awaitable<std::vector<Language>> LanguageAvailability::supportedLanguages() const {
  co_return co_await engine->supportedLanguages();
}

asio::awaitable<AvailabilityStatus> availabilityStatus(std::optional<Strategy> preferredStrategy, Language from,
                                                       Language to) {
  const LanguageAvailability checker =
      preferredStrategy ? LanguageAvailability(*preferredStrategy) : LanguageAvailability();
  co_return co_await checker.status(std::move(from), std::move(to));
}

}  // namespace lumaglot
