// The on-device translation service behind one interface, so that the logic
// above it does not know which engine runs: Apertium in the product, a
// scripted engine in tests. The process-wide engine is installed once at
// start (or by a test before its first query) and then only read.
#pragma once

#include <asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/word_lexicons.h"

namespace lumaglot {

enum class Strategy { lowLatency, highFidelity };

// A language value made from a client code; making one never fails, and what
// the code means is decided by the engine's queries.
struct Language {
  std::string identifier;
};

// installed: usable offline now; supported: could be installed, is not;
// unsupported: the pair cannot be translated here at all.
enum class AvailabilityStatus { installed, supported, unsupported };

struct TranslationRequest {
  std::string sourceText;
  std::optional<std::string> clientIdentifier;
};

struct TranslationResponse {
  std::string targetText;
  std::optional<std::string> clientIdentifier;
};

// A running session for one pair. translations() may be called from any
// executor, also while an earlier call is still outstanding; responses may
// come in any order and a failure is a thrown exception.
class TranslationSession {
 public:
  virtual ~TranslationSession() = default;
  virtual asio::awaitable<std::vector<TranslationResponse>> translations(
      std::vector<TranslationRequest> requests) = 0;
};

class TranslationEngine {
 public:
  virtual ~TranslationEngine() = default;
  // The version test: true when the engine offers the two strategies.
  virtual bool offersStrategies() const = 0;
  // preferred is empty for a checker made without a strategy.
  virtual asio::awaitable<AvailabilityStatus> status(Language source, Language target,
                                                     std::optional<Strategy> preferred) = 0;
  virtual asio::awaitable<std::vector<Language>> supportedLanguages() = 0;
  // Only for a pair whose status was just installed. Throws std::runtime_error
  // when the engine cannot start the session after all.
  virtual asio::awaitable<std::shared_ptr<TranslationSession>> makeSession(
      Language source, Language target, std::optional<Strategy> preferred) = 0;
  // The lexicons of the installed source languages as of this call, for the
  // recognizer; null when the engine has none. Callers ask once per batch
  // and keep the snapshot for it.
  virtual std::shared_ptr<const WordLexicons> wordLexicons() { return nullptr; }
};

// The engine of the process, installed by the entry at start (tests install
// their own). Throws std::logic_error when none is installed.
std::shared_ptr<TranslationEngine> translationEngine();
void installTranslationEngine(std::shared_ptr<TranslationEngine> engine);

// The installed engine's word lexicons; null when it has none or no engine
// is installed (the recognizer then works without them).
std::shared_ptr<const WordLexicons> installedWordLexicons();

// True when the engine offers strategies (the version test).
bool translationStrategiesOffered();

// An availability checker, with or without a preferred strategy; made fresh
// for each query by its callers.
class LanguageAvailability {
 public:
  using Status = AvailabilityStatus;
  LanguageAvailability();
  explicit LanguageAvailability(Strategy preferredStrategy);

  asio::awaitable<Status> status(Language from, Language to) const;
  asio::awaitable<std::vector<Language>> supportedLanguages() const;

 private:
  std::shared_ptr<TranslationEngine> engine;
  std::optional<Strategy> preferredStrategy;
};

// One status query by a checker made fresh for it, with preferredStrategy
// when given.
asio::awaitable<AvailabilityStatus> availabilityStatus(std::optional<Strategy> preferredStrategy, Language from,
                                                       Language to);

}  // namespace lumaglot
