// In-memory stand-ins for the translation engine, its word lexicons and the language recognizer,
// configured by a test: the status of each pair per strategy, the version
// test, the supported languages, the translations and the shape of the
// responses, failures and delays. Both count every query they answer. Safe to
// use from any thread: configuration and counters sit behind one mutex.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/translation_engine.h"
#include "lang/language_recognizer.h"

namespace lumaglot {

struct StatusQuery {
  std::string source;
  std::string target;
  std::optional<Strategy> strategy;  // empty: a checker made without one
  friend bool operator==(const StatusQuery&, const StatusQuery&) = default;
};

struct SessionQuery {
  std::string source;
  std::string target;
  std::optional<Strategy> strategy;
  friend bool operator==(const SessionQuery&, const SessionQuery&) = default;
};

struct TranslationCall {
  std::string source;
  std::string target;
  std::vector<TranslationRequest> requests;
};

// Word lexicons from word lists: a language per list, a word known when the
// list has it, or has it in lower case (as lt-proc analyses a capital).
class WordListLexicons : public WordLexicons {
 public:
  // Language code and its words, in UTF-8.
  explicit WordListLexicons(std::vector<std::pair<std::string, std::vector<std::string>>> lists);
  const std::vector<std::string>& languages() const override { return codes; }
  bool knows(std::size_t index, std::u32string_view word) const override;

 private:
  std::vector<std::string> codes;
  std::vector<std::set<std::u32string>> words;
};

class ScriptedEngine : public TranslationEngine, public std::enable_shared_from_this<ScriptedEngine> {
 public:
  using Translator = std::function<std::string(const std::string& text, const std::string& source,
                                               const std::string& target)>;
  // Takes the responses of one call, in request order, and returns what the
  // call answers instead (to drop or add responses).
  using ResponseShaper = std::function<std::vector<TranslationResponse>(std::vector<TranslationResponse>)>;

  // A fresh engine, installed as the engine of the process.
  static std::shared_ptr<ScriptedEngine> install();

  // What the default translator makes of a text: easy to expect in a test.
  static std::string defaultTranslation(const std::string& text, const std::string& source,
                                        const std::string& target);

  // Configuration. Pairs nobody configured are unsupported.
  void setOffersStrategies(bool offers);
  void setStatus(const std::string& source, const std::string& target, std::optional<Strategy> strategy,
                 AvailabilityStatus status);
  // The same status for both strategies and for none.
  void setPairStatus(const std::string& source, const std::string& target, AvailabilityStatus status);
  void setSupportedLanguages(std::vector<std::string> codes);
  // Every status query of this pair waits this long before it answers.
  void setStatusDelay(const std::string& source, const std::string& target, std::chrono::milliseconds delay);
  void setTranslator(Translator translator);
  void setTranslationDelay(std::chrono::milliseconds delay);
  void setResponseShaper(ResponseShaper shaper);
  // The next count translation calls of the pair throw std::runtime_error.
  void failTranslations(const std::string& source, const std::string& target, int count = 1);
  // Each translation call waits until this many calls are outstanding at
  // once (or 5 seconds have passed), so that a test can see calls overlap.
  void holdTranslationsUntilOutstanding(int calls);
  // Status queries of the pair, and supportedLanguages, throw
  // std::runtime_error from now on.
  void failStatus(const std::string& source, const std::string& target);
  void failSupportedLanguages(bool fail);
  // makeSession throws std::runtime_error from now on.
  void failSessionCreation(bool fail);
  // What wordLexicons() hands out (none at first).
  void setWordLexicons(std::shared_ptr<const WordLexicons> lexicons);

  // What the engine answered so far.
  std::vector<StatusQuery> statusQueries() const;
  // "source->target" of each status query, in the order the queries finished.
  std::vector<std::string> statusCompletionOrder() const;
  int supportedLanguageQueries() const;
  std::vector<SessionQuery> sessionsMade() const;
  std::vector<TranslationCall> translationCalls() const;
  int mostTranslationsOutstanding() const;
  void clearCounters();

  bool offersStrategies() const override;
  asio::awaitable<AvailabilityStatus> status(Language source, Language target,
                                             std::optional<Strategy> preferred) override;
  asio::awaitable<std::vector<Language>> supportedLanguages() override;
  asio::awaitable<std::shared_ptr<TranslationSession>> makeSession(Language source, Language target,
                                                                   std::optional<Strategy> preferred) override;
  std::shared_ptr<const WordLexicons> wordLexicons() override;

  // Called by the sessions this engine made.
  asio::awaitable<std::vector<TranslationResponse>> translateFor(std::string source, std::string target,
                                                                 std::vector<TranslationRequest> requests);

 private:
  asio::awaitable<void> awaitOutstanding();
  using PairKey = std::pair<std::string, std::string>;
  mutable std::mutex mutex;
  bool offers = true;
  std::map<std::pair<PairKey, std::optional<Strategy>>, AvailabilityStatus> statuses;
  std::map<PairKey, std::chrono::milliseconds> statusDelays;
  std::vector<std::string> supported;
  Translator translator = defaultTranslation;
  std::chrono::milliseconds translationDelay{0};
  ResponseShaper shaper;
  std::map<PairKey, int> pendingFailures;
  bool sessionCreationFails = false;
  std::shared_ptr<const WordLexicons> lexicons;
  std::set<PairKey> failingStatuses;
  bool supportedLanguagesFail = false;
  int holdUntilOutstanding = 0;
  int outstanding = 0;
  int mostOutstanding = 0;

  std::vector<StatusQuery> statusLog;
  std::vector<std::string> completionLog;
  int supportedCount = 0;
  std::vector<SessionQuery> sessionLog;
  std::vector<TranslationCall> translationLog;
};

// The recognizer's answers, shared by every recognizer made from it.
class RecognizerScript : public std::enable_shared_from_this<RecognizerScript> {
 public:
  // A fresh script, installed as the recognizer factory of the process.
  static std::shared_ptr<RecognizerScript> install();

  // The hypotheses of a text, in the recognizer's own order; texts without
  // an entry get the default (none at first).
  void setHypotheses(const std::string& text, std::vector<LanguageHypothesis> hypotheses);
  void setDefaultHypotheses(std::vector<LanguageHypothesis> hypotheses);

  std::vector<std::string> processedTexts() const;
  std::vector<int> maximaAsked() const;
  int resets() const;
  int recognizersMade() const;

  std::unique_ptr<LanguageRecognizer> makeRecognizer();
  std::vector<LanguageHypothesis> hypothesesOf(const std::string& text, int maximum);
  void noteReset();
  void noteProcessed(const std::string& text);

 private:
  mutable std::mutex mutex;
  std::map<std::string, std::vector<LanguageHypothesis>> scripted;
  std::vector<LanguageHypothesis> fallback;
  std::vector<std::string> processed;
  std::vector<int> maxima;
  int resetCount = 0;
  int madeCount = 0;
};

// Puts the product's engine and recognizer back when it goes out of scope, so
// that one test's scripts never reach the next test in the same process.
class RestoreProductEngines {
 public:
  RestoreProductEngines() = default;
  RestoreProductEngines(const RestoreProductEngines&) = delete;
  RestoreProductEngines& operator=(const RestoreProductEngines&) = delete;
  ~RestoreProductEngines();
};

}  // namespace lumaglot
