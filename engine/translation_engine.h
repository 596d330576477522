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
#include "wire/html_fragment.h"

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

// html: the text is an HTML fragment (see wire/html_fragment.h), whose
// translation keeps its tags.
enum class TextFormat { text, html };

struct TranslationRequest {
  std::string sourceText;
  TextFormat format = TextFormat::text;
  // html: sourceText as parsed where the request was read, handed along so
  // that no later stage parses it again; null when the caller has none (the
  // engine then parses it once). Shared: the fragment is never changed.
  std::shared_ptr<const HTMLFragment> fragment = nullptr;
};

struct TranslationResponse {
  std::string targetText;
};

// A running session for one pair. translations() may be called from any
// executor, also while an earlier call is still outstanding. It answers one
// response per request, in the order of the requests: callers place by
// position, and a call that answers another number is a failed call. Any
// failure is a thrown exception.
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
  // preferred is empty for a query without a strategy.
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

struct PairAvailability {
  // installed when the pair is usable now; otherwise the engine's answer
  // without a strategy, which tells a download from no pair at all.
  AvailabilityStatus status = AvailabilityStatus::unsupported;
  // When installed: the strategy it is installed for, or none when only the
  // query without a strategy said so.
  std::optional<Strategy> strategy;
};

// Whether, and for which strategy, the installed engine can translate the
// pair right now, without a download: the one way detection and the session
// factory ask it. Asks for first, then the other strategy, then none, and
// stops at the first answer installed.
asio::awaitable<PairAvailability> pairAvailability(Language source, Language target, Strategy first);

}  // namespace lumaglot
