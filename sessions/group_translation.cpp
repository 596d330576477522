#include "sessions/group_translation.h"

#include <cstddef>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "engine/translation_engine.h"
#include "sessions/session_cache.h"
#include "sessions/session_factory.h"
#include "sessions/session_worker.h"
#include "wire/unicode_text.h"

namespace lumaglot {
namespace {

// The cached worker, or a new one stored under the key. A factory failure
// leaves the cache as it was.
asio::awaitable<std::shared_ptr<SessionWorker>> workerFor(std::string key, std::string source, std::string target,
                                                          std::string strategyName) {
  SessionCache& cache = SessionCache::shared();
  if (std::shared_ptr<SessionWorker> cached = co_await cache.get(key)) co_return cached;
  // Named values: g++ 12 copies an aggregate temporary into a coroutine's
  // frame bytewise, and its string is then freed twice.
  Language from{std::move(source)};
  Language to{std::move(target)};
  std::shared_ptr<SessionWorker> worker = co_await makeSession(std::move(from), std::move(to), std::move(strategyName));
  co_await cache.set(std::move(key), worker);
  co_return worker;
}

// The translation with the source text's own white space at its edges: the
// engine may move blanks along with the words it reorders, and a page
// translator that puts the text back into its node would shift the layout.
// The inside stays as the engine gave it.
std::string withEdgesOf(const std::string& source, const std::string& translation) {
  const std::string core = trimUnicode(source, TrimSet::whitespaceAndNewlines);
  if (core.empty()) return source;
  const std::size_t begin = source.find(core);
  return source.substr(0, begin) + trimUnicode(translation, TrimSet::whitespaceAndNewlines) +
         source.substr(begin + core.size());
}

// One session call for the whole group; it answers in request order.
asio::awaitable<std::vector<std::string>> translateThrough(
    std::shared_ptr<SessionWorker> worker, std::vector<std::string> texts, TextFormat format,
    std::vector<std::shared_ptr<const HTMLFragment>> fragments) {
  std::vector<TranslationRequest> requests;
  requests.reserve(texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    requests.push_back({.sourceText = texts[i],
                        .format = format,
                        .fragment = i < fragments.size() ? std::move(fragments[i]) : nullptr});
  }
  const std::vector<TranslationResponse> responses = co_await worker->translate(std::move(requests));
  if (responses.size() != texts.size()) {
    throw std::runtime_error("The translation session answered " + std::to_string(responses.size()) +
                             " texts for " + std::to_string(texts.size()) + ".");
  }
  std::vector<std::string> translations;
  translations.reserve(texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) translations.push_back(withEdgesOf(texts[i], responses[i].targetText));
  co_return translations;
}

}  // namespace

asio::awaitable<GroupTranslation> translateGroup(std::string source, std::string target, std::string strategyName,
                                                 std::vector<std::string> texts, TextFormat format,
                                                 std::vector<std::shared_ptr<const HTMLFragment>> fragments) {
  // The requested name, not the one used: batches asking for different
  // strategies keep different workers.
  std::string key = source + "|" + target + "|" + strategyName;
  const std::shared_ptr<SessionWorker> worker =
      co_await workerFor(key, std::move(source), std::move(target), std::move(strategyName));
  std::exception_ptr failure;
  try {
    std::vector<std::string> translations =
        co_await translateThrough(worker, std::move(texts), format, std::move(fragments));
    co_return GroupTranslation{.translations = std::move(translations), .strategy = worker->strategy};
  } catch (...) {
    failure = std::current_exception();
  }
  // Not inside the handler: a coroutine cannot suspend there.
  co_await SessionCache::shared().remove(std::move(key), worker);
  std::rethrow_exception(failure);
}

}  // namespace lumaglot
