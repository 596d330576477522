/*
 * Plays the translation engine and the language recognizer from answers that a test sets
 * beforehand, and logs what it was asked. install makes a script and registers it with the product
 * code; the sessions and recognizers it hands out keep a shared pointer to it and pass their calls
 * back, to translateFor and hypothesesOf. A mutex in each script guards its settings and logs. The
 * coroutines copy what they need under that lock and release it before they wait, so other calls
 * can enter meanwhile. RestoreProductEngines removes both registrations.
 */
#include "tests/support/scripted_engine.h"

#include <algorithm>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdint>
#include <stdexcept>
#include <utility>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace lumaglot {
namespace {

// Waits on a timer of the coroutine's own executor, which leaves the pool's thread free for other
// work. A delay of zero or less returns without suspending.
asio::awaitable<void> pause(std::chrono::milliseconds delay) {
  if (delay.count() <= 0) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
}

// Holds only the language pair and the engine. The strategy asked for ends in the engine's session
// log and has no effect on the translations.
class ScriptedSession : public TranslationSession {
 public:
  ScriptedSession(std::shared_ptr<ScriptedEngine> engine, std::string source, std::string target)
      : engine(std::move(engine)), source(std::move(source)), target(std::move(target)) {}

  asio::awaitable<std::vector<TranslationResponse>> translations(
      std::vector<TranslationRequest> requests) override {
    co_return co_await engine->translateFor(source, target, std::move(requests));
  }

 private:
  const std::shared_ptr<ScriptedEngine> engine;
  const std::string source;
  const std::string target;
};

// Gathers text until the next reset and looks up its hypotheses by the whole of it: after "ab" and
// "c" the script is asked for "abc".
class ScriptedRecognizer : public LanguageRecognizer {
 public:
  explicit ScriptedRecognizer(std::shared_ptr<RecognizerScript> script) : script(std::move(script)) {}

  void reset() override {
    text.clear();
    script->noteReset();
  }
  void processString(const std::string& text) override {
    this->text += text;
    // Logs only the new piece, not the text gathered so far.
    script->noteProcessed(text);
  }
  std::vector<LanguageHypothesis> languageHypotheses(int maximum) override {
    return script->hypothesesOf(text, maximum);
  }

 private:
  const std::shared_ptr<RecognizerScript> script;
  std::string text;
};

}  // namespace

std::shared_ptr<ScriptedEngine> ScriptedEngine::install() {
  // The engine must be owned by a shared pointer, because makeSession calls shared_from_this.
  auto engine = std::make_shared<ScriptedEngine>();
  installTranslationEngine(engine);
  return engine;
}

// The text "a" from en to es becomes "[en>es] a", so a result shows which pair produced it.
std::string ScriptedEngine::defaultTranslation(const std::string& text, const std::string& source,
                                               const std::string& target) {
  return "[" + source + ">" + target + "] " + text;
}

void ScriptedEngine::setOffersStrategies(bool offers) {
  const std::lock_guard lock(mutex);
  this->offers = offers;
}

// The strategy is part of the key, and nullopt is a key of its own, not a fallback for the other
// two. Setting the same key again replaces the status.
void ScriptedEngine::setStatus(const std::string& source, const std::string& target,
                               std::optional<Strategy> strategy, AvailabilityStatus status) {
  const std::lock_guard lock(mutex);
  statuses[{{source, target}, strategy}] = status;
}

// Locks once for each of the three entries, so a status query running at the same time may see
// only some of them changed.
void ScriptedEngine::setPairStatus(const std::string& source, const std::string& target,
                                   AvailabilityStatus status) {
  setStatus(source, target, Strategy::highFidelity, status);
  setStatus(source, target, Strategy::lowLatency, status);
  setStatus(source, target, std::nullopt, status);
}

void ScriptedEngine::setSupportedLanguages(std::vector<std::string> codes) {
  const std::lock_guard lock(mutex);
  supported = std::move(codes);
}

void ScriptedEngine::setStatusDelay(const std::string& source, const std::string& target,
                                    std::chrono::milliseconds delay) {
  const std::lock_guard lock(mutex);
  statusDelays[{source, target}] = delay;
}

void ScriptedEngine::setTranslator(Translator translator) {
  const std::lock_guard lock(mutex);
  this->translator = std::move(translator);
}

void ScriptedEngine::setTranslationDelay(std::chrono::milliseconds delay) {
  const std::lock_guard lock(mutex);
  translationDelay = delay;
}

void ScriptedEngine::setResponseShaper(ResponseShaper shaper) {
  const std::lock_guard lock(mutex);
  this->shaper = std::move(shaper);
}

// The next count calls for the pair fail and later ones succeed: with 2, the third call goes
// through. A new count replaces what was left of the old one.
void ScriptedEngine::failTranslations(const std::string& source, const std::string& target, int count) {
  const std::lock_guard lock(mutex);
  pendingFailures[{source, target}] = count;
}

void ScriptedEngine::holdTranslationsUntilOutstanding(int calls) {
  const std::lock_guard lock(mutex);
  holdUntilOutstanding = calls;
}

void ScriptedEngine::failStatus(const std::string& source, const std::string& target) {
  const std::lock_guard lock(mutex);
  failingStatuses.insert({source, target});
}

void ScriptedEngine::failSupportedLanguages(bool fail) {
  const std::lock_guard lock(mutex);
  supportedLanguagesFail = fail;
}

void ScriptedEngine::failSessionCreation(bool fail) {
  const std::lock_guard lock(mutex);
  sessionCreationFails = fail;
}

std::vector<StatusQuery> ScriptedEngine::statusQueries() const {
  const std::lock_guard lock(mutex);
  return statusLog;
}

// Holds the order in which the queries finished, which differs from statusQueries when a delayed
// pair is overtaken by a quicker one.
std::vector<std::string> ScriptedEngine::statusCompletionOrder() const {
  const std::lock_guard lock(mutex);
  return completionLog;
}

int ScriptedEngine::mostTranslationsOutstanding() const {
  const std::lock_guard lock(mutex);
  return mostOutstanding;
}

int ScriptedEngine::supportedLanguageQueries() const {
  const std::lock_guard lock(mutex);
  return supportedCount;
}

std::vector<SessionQuery> ScriptedEngine::sessionsMade() const {
  const std::lock_guard lock(mutex);
  return sessionLog;
}

std::vector<TranslationCall> ScriptedEngine::translationCalls() const {
  const std::lock_guard lock(mutex);
  return translationLog;
}

// Empties the logs but keeps the scripted answers, delays and pending failures. The peak of
// outstanding translations also stays.
void ScriptedEngine::clearCounters() {
  const std::lock_guard lock(mutex);
  statusLog.clear();
  completionLog.clear();
  supportedCount = 0;
  sessionLog.clear();
  translationLog.clear();
}

// Fills codes and words in step, so that one index names a language in both.
WordListLexicons::WordListLexicons(std::vector<std::pair<std::string, std::vector<std::string>>> lists) {
  for (const auto& [code, list] : lists) {
    codes.push_back(code);
    std::set<std::u32string>& known = words.emplace_back();
    for (const std::string& word : list) {
      std::u32string decoded;
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(word.data());
      const auto length = static_cast<std::int32_t>(word.size());
      // U8_NEXT moves i itself, by the length of each character: "né" is three bytes and gives two
      // code points.
      for (std::int32_t i = 0; i < length;) {
        UChar32 c = 0;
        U8_NEXT(bytes, i, length, c);
        decoded.push_back(static_cast<char32_t>(c));
      }
      known.insert(decoded);
    }
  }
}

// Tries the word as written, then in lower case. A listed "haus" therefore also matches "Haus" and
// "HAUS", while a listed "Haus" matches only that spelling. An index past the last list knows no
// word.
bool WordListLexicons::knows(std::size_t index, std::u32string_view word) const {
  if (index >= words.size()) return false;
  if (words[index].contains(std::u32string(word))) return true;
  std::u32string lower(word);
  for (char32_t& c : lower) c = static_cast<char32_t>(u_tolower(static_cast<UChar32>(c)));
  return words[index].contains(lower);
}

void ScriptedEngine::setWordLexicons(std::shared_ptr<const WordLexicons> lexicons) {
  const std::lock_guard lock(mutex);
  this->lexicons = std::move(lexicons);
}

std::shared_ptr<const WordLexicons> ScriptedEngine::wordLexicons() {
  const std::lock_guard lock(mutex);
  return lexicons;
}

bool ScriptedEngine::offersStrategies() const {
  const std::lock_guard lock(mutex);
  return offers;
}

// Logs the query on entry and its completion after the delay. A pair and strategy without a
// scripted status is unsupported.
asio::awaitable<AvailabilityStatus> ScriptedEngine::status(Language source, Language target,
                                                           std::optional<Strategy> preferred) {
  AvailabilityStatus answer = AvailabilityStatus::unsupported;
  std::chrono::milliseconds delay{0};
  bool fail = false;
  {
    const std::lock_guard lock(mutex);
    statusLog.push_back({source.identifier, target.identifier, preferred});
    const PairKey pair{source.identifier, target.identifier};
    fail = failingStatuses.contains(pair);
    if (const auto found = statuses.find({pair, preferred}); found != statuses.end()) answer = found->second;
    if (const auto found = statusDelays.find(pair); found != statusDelays.end()) delay = found->second;
  }
  // Outside the lock: holding it here would stop every other call to the engine for the length of
  // the delay.
  co_await pause(delay);
  {
    const std::lock_guard lock(mutex);
    completionLog.push_back(source.identifier + "->" + target.identifier);
  }
  // Thrown only after the delay and the completion entry, so a failing query takes as long as a
  // good one and appears in both logs.
  if (fail) throw std::runtime_error("scripted status failure");
  co_return answer;
}

asio::awaitable<std::vector<Language>> ScriptedEngine::supportedLanguages() {
  std::vector<Language> languages;
  {
    const std::lock_guard lock(mutex);
    // Counted before the scripted failure, so failed queries count too.
    ++supportedCount;
    if (supportedLanguagesFail) throw std::runtime_error("scripted language list failure");
    for (const std::string& code : supported) languages.push_back({code});
  }
  co_return languages;
}

asio::awaitable<std::shared_ptr<TranslationSession>> ScriptedEngine::makeSession(
    Language source, Language target, std::optional<Strategy> preferred) {
  {
    const std::lock_guard lock(mutex);
    // Logged before the failure check, so sessionsMade also lists the attempts that threw.
    sessionLog.push_back({source.identifier, target.identifier, preferred});
    if (sessionCreationFails) throw std::runtime_error("scripted session creation failure");
  }
  // The engine lives as long as one of its sessions.
  co_return std::make_shared<ScriptedSession>(shared_from_this(), source.identifier, target.identifier);
}

// Whether a call fails is settled when it enters, but it fails only after its waits. The arguments
// are taken by value because the coroutine still uses them after it has been suspended.
asio::awaitable<std::vector<TranslationResponse>> ScriptedEngine::translateFor(
    std::string source, std::string target, std::vector<TranslationRequest> requests) {
  Translator translate;
  std::chrono::milliseconds delay{0};
  ResponseShaper shape;
  bool fail = false;
  {
    const std::lock_guard lock(mutex);
    translationLog.push_back({source, target, requests});
    if (auto pending = pendingFailures.find({source, target});
        pending != pendingFailures.end() && pending->second > 0) {
      --pending->second;
      fail = true;
    }
    // Counts this call in and raises the peak in one step under the lock; awaitOutstanding watches
    // that peak.
    mostOutstanding = std::max(mostOutstanding, ++outstanding);
    // The functions are copied so that they run without the lock and a later change of the script
    // does not reach this call.
    translate = translator;
    delay = translationDelay;
    shape = shaper;
  }
  co_await pause(delay);
  co_await awaitOutstanding();
  {
    const std::lock_guard lock(mutex);
    // Comes before the throw, or a failed call would count as outstanding for good.
    --outstanding;
  }
  if (fail) throw std::runtime_error("scripted translation failure for " + source + "->" + target);
  std::vector<TranslationResponse> responses;
  responses.reserve(requests.size());
  for (const TranslationRequest& request : requests) {
    responses.push_back({.targetText = translate(request.sourceText, source, target)});
  }
  // The shaper sees the finished list and may change its length, for tests of a wrong number of
  // responses.
  if (shape) responses = shape(std::move(responses));
  co_return responses;
}

// Holds a call until enough have been outstanding at once, or for 5 s, after which it goes on
// regardless. It compares the peak and not the current number: with a hold of 2, the first call to
// leave lowers the current number to 1, and the second would then wait in vain.
asio::awaitable<void> ScriptedEngine::awaitOutstanding() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    {
      const std::lock_guard lock(mutex);
      if (mostOutstanding >= holdUntilOutstanding) co_return;
    }
    co_await pause(std::chrono::milliseconds(1));
  }
}

std::shared_ptr<RecognizerScript> RecognizerScript::install() {
  auto script = std::make_shared<RecognizerScript>();
  // The registered factory holds the script, so the script lives at least as long as its
  // registration.
  installLanguageRecognizerFactory([script]() { return script->makeRecognizer(); });
  return script;
}

// The key is all the text given to a recognizer since its last reset, matched exactly; other texts
// get the default hypotheses.
void RecognizerScript::setHypotheses(const std::string& text, std::vector<LanguageHypothesis> hypotheses) {
  const std::lock_guard lock(mutex);
  scripted[text] = std::move(hypotheses);
}

void RecognizerScript::setDefaultHypotheses(std::vector<LanguageHypothesis> hypotheses) {
  const std::lock_guard lock(mutex);
  fallback = std::move(hypotheses);
}

std::vector<std::string> RecognizerScript::processedTexts() const {
  const std::lock_guard lock(mutex);
  return processed;
}

std::vector<int> RecognizerScript::maximaAsked() const {
  const std::lock_guard lock(mutex);
  return maxima;
}

int RecognizerScript::resets() const {
  const std::lock_guard lock(mutex);
  return resetCount;
}

int RecognizerScript::recognizersMade() const {
  const std::lock_guard lock(mutex);
  return madeCount;
}

std::unique_ptr<LanguageRecognizer> RecognizerScript::makeRecognizer() {
  {
    const std::lock_guard lock(mutex);
    ++madeCount;
  }
  // Each recognizer gathers its own text, but all of them share this script's answers and logs.
  return std::make_unique<ScriptedRecognizer>(shared_from_this());
}

std::vector<LanguageHypothesis> RecognizerScript::hypothesesOf(const std::string& text, int maximum) {
  const std::lock_guard lock(mutex);
  // Records the number asked for, even when fewer hypotheses exist.
  maxima.push_back(maximum);
  const auto found = scripted.find(text);
  // A copy, so cutting it short leaves the scripted list whole for the next call.
  std::vector<LanguageHypothesis> hypotheses = found != scripted.end() ? found->second : fallback;
  // Like the platform, never more than asked for.
  if (maximum >= 0 && hypotheses.size() > static_cast<std::size_t>(maximum)) {
    // Keeps the front of the list: of three hypotheses and a maximum of 2, the first two remain. A
    // negative maximum cuts nothing.
    hypotheses.resize(static_cast<std::size_t>(maximum));
  }
  return hypotheses;
}

void RecognizerScript::noteReset() {
  const std::lock_guard lock(mutex);
  ++resetCount;
}

void RecognizerScript::noteProcessed(const std::string& text) {
  const std::lock_guard lock(mutex);
  processed.push_back(text);
}

// Declare it before the scripts in a test: locals and members are destroyed in reverse order, so
// this then runs after the test has let go of them.
RestoreProductEngines::~RestoreProductEngines() {
  // Empty: the next test installs the engine it needs.
  installTranslationEngine(nullptr);
  installLanguageRecognizerFactory(nullptr);
}

}  // namespace lumaglot
