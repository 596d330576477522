#include "service/batch_translation.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "engine/translation_engine.h"
#include "lang/language_codes.h"
#include "lang/language_detection.h"
#include "lang/language_recognizer.h"
#include "lang/pair_availability.h"
#include "sessions/session_cache.h"
#include "sessions/session_factory.h"
#include "sessions/session_worker.h"
#include "wire/decimal_text.h"
#include "wire/unicode_text.h"

namespace lumaglot {
namespace {

constexpr const char* ENGINE_NAME = "apple-translation";
// Batch detection reads only the start of a batch.
constexpr std::size_t FALLBACK_SAMPLE_TEXTS = 20;

// The texts of one source language, by their positions in the batch, ascending.
struct Group {
  std::string src;
  std::vector<std::size_t> indices;
};

// The first FALLBACK_SAMPLE_TEXTS texts, one per line.
std::string fallbackSample(const std::vector<std::string>& texts) {
  std::string sample;
  const std::size_t count = std::min(texts.size(), FALLBACK_SAMPLE_TEXTS);
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) sample += '\n';
    sample += texts[i];
  }
  return sample;
}

// The fallback source: the first installed non-target language of the
// sample, with no probability threshold.
asio::awaitable<std::string> chooseBatchFallback(std::string sample, std::string toCode, Language targetLang,
                                                 std::string fallback, LanguageRecognizer& recognizer,
                                                 AvailabilityMemo& cache) {
  std::vector<LanguageHypothesis> hypotheses = detectHypotheses(sample, recognizer);
  const std::optional<std::string> source = co_await firstInstalledSource(
      std::move(hypotheses), std::move(toCode), std::move(targetLang), std::nullopt, cache);
  co_return source.value_or(std::move(fallback));
}

// Groups in the order of their first text.
std::vector<Group> groupBySource(const std::vector<std::string>& detected) {
  std::vector<Group> groups;
  std::map<std::string, std::size_t> position;
  for (std::size_t i = 0; i < detected.size(); ++i) {
    const auto [slot, added] = position.try_emplace(detected[i], groups.size());
    if (added) groups.push_back({.src = detected[i], .indices = {}});
    groups[slot->second].indices.push_back(i);
  }
  return groups;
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

void placeResponses(const std::vector<TranslationResponse>& responses, const Group& group,
                    const std::vector<std::string>& texts, std::vector<std::string>& translations) {
  const auto batchSize = static_cast<std::int64_t>(translations.size());
  for (std::size_t offset = 0; offset < responses.size(); ++offset) {
    const TranslationResponse& response = responses[offset];
    // An identifier names a batch position when it is a decimal integer.
    std::optional<std::int64_t> n;
    if (response.clientIdentifier) n = parseDecimalInt64(*response.clientIdentifier);
    if (n && *n >= 0 && *n < batchSize) {
      const auto i = static_cast<std::size_t>(*n);
      translations[i] = withEdgesOf(texts[i], response.targetText);
    } else if (offset < group.indices.size()) {
      const std::size_t i = group.indices[offset];
      translations[i] = withEdgesOf(texts[i], response.targetText);
    }
    // Anything else cannot be placed and is dropped; its text stays empty.
  }
}

// The worker of a group's key: the cached one, or a new session stored under
// the key. usedStrategy becomes the worker's strategy; the batch awaits
// directly, so the reference outlives the call.
asio::awaitable<std::shared_ptr<SessionWorker>> workerFor(std::string key, std::string src,
                                                          std::string toCode, Language targetLang,
                                                          std::string strategyName,
                                                          std::string& usedStrategy) {
  SessionCache& cache = SessionCache::shared();
  if (std::shared_ptr<SessionWorker> cached = co_await cache.get(key)) {
    usedStrategy = cached->strategy;
    co_return cached;
  }
  // A factory failure leaves the cache as it was. The language is a named
  // value: g++ 12 copies an aggregate temporary into a coroutine's frame
  // bytewise, and its string is then freed twice.
  Language source{src};
  std::shared_ptr<TranslationSession> session =
      co_await makeSession(std::move(source), std::move(targetLang), src, std::move(toCode),
                           std::move(strategyName), usedStrategy);
  auto worker = std::make_shared<SessionWorker>(std::move(session), usedStrategy);
  co_await cache.set(std::move(key), worker);
  co_return worker;
}

// One request per text; the identifier is the text's position in the batch.
std::vector<TranslationRequest> requestsOf(const Group& group, const std::vector<std::string>& texts) {
  std::vector<TranslationRequest> requests;
  requests.reserve(group.indices.size());
  for (const std::size_t i : group.indices) {
    requests.push_back({.sourceText = texts[i], .clientIdentifier = std::to_string(i)});
  }
  return requests;
}

// One call for the whole group. A failure drops the key's worker first, so
// that the next batch for the pair gets a fresh session.
asio::awaitable<std::vector<TranslationResponse>> translateGroup(std::shared_ptr<SessionWorker> worker,
                                                                 std::string key,
                                                                 std::vector<TranslationRequest> requests) {
  std::exception_ptr failure;
  try {
    co_return co_await worker->translate(std::move(requests));
  } catch (...) {
    failure = std::current_exception();
  }
  // Not inside the handler: a coroutine cannot suspend there.
  co_await SessionCache::shared().remove(std::move(key));
  std::rethrow_exception(failure);
}

// Nothing is normalised, detected or asked of the engine.
asio::awaitable<TranslateResponsePayload> emptyBatch(std::string strategyName) {
  co_return TranslateResponsePayload{
      .translations = {}, .detected = {}, .strategy = std::move(strategyName), .engine = ENGINE_NAME};
}

asio::awaitable<TranslateResponsePayload> translateBatch(std::vector<std::string> texts, std::string from,
                                                         std::string to, std::string strategyName) {
  const std::string toCode = normalizeAppleLang(to);
  const std::string fromCode = normalizeAppleLang(from);
  const Language targetLang{toCode};
  const std::unique_ptr<LanguageRecognizer> recognizer = makeLanguageRecognizer();
  AvailabilityMemo cache;

  std::string batchFallback = isSameLang(toCode, "en") ? "ko" : "en";
  const bool autoSource = fromCode == "auto";
  if (autoSource) {
    batchFallback = co_await chooseBatchFallback(fallbackSample(texts), toCode, targetLang, batchFallback,
                                                 *recognizer, cache);
  }

  std::vector<std::string> detected;
  detected.reserve(texts.size());
  for (const std::string& text : texts) {
    std::string src = fromCode;
    if (autoSource) {
      src = co_await pickAutoSource(text, toCode, targetLang, batchFallback, *recognizer, cache);
    }
    detected.push_back(std::move(src));
  }

  std::vector<std::string> translations(texts.size());
  std::string usedStrategy = strategyName;
  const std::vector<Group> groups = groupBySource(detected);
  for (const Group& group : groups) {
    if (isSameLang(group.src, toCode)) {
      for (const std::size_t i : group.indices) translations[i] = texts[i];
      continue;
    }
    // The requested name, not the one used: batches asking for different
    // strategies keep different workers.
    const std::string key = group.src + "|" + toCode + "|" + strategyName;
    const std::shared_ptr<SessionWorker> worker =
        co_await workerFor(key, group.src, toCode, targetLang, strategyName, usedStrategy);
    const std::vector<TranslationResponse> responses =
        co_await translateGroup(worker, key, requestsOf(group, texts));
    placeResponses(responses, group, texts, translations);
  }
  co_return TranslateResponsePayload{.translations = std::move(translations),
                                     .detected = std::move(detected),
                                     .strategy = std::move(usedStrategy),
                                     .engine = ENGINE_NAME};
}

}  // namespace

asio::awaitable<TranslateResponsePayload> appleTranslateBatch(std::vector<std::string> texts,
                                                              std::string from, std::string to,
                                                              std::string strategyName) {
  if (texts.empty()) return emptyBatch(std::move(strategyName));
  return translateBatch(std::move(texts), std::move(from), std::move(to), std::move(strategyName));
}

}  // namespace lumaglot
