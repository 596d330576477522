/*
 * Turns a batch and its two language codes into groups that can each be translated or kept as a
 * whole. detectSources normalises the codes, then either repeats the given source for every text
 * or has detectEach choose one per text, and groupBySource folds the result. In auto mode the
 * fallback is settled before any single text is examined, because pickAutoSource takes it as its
 * last resort.
 */
#include "lang/batch_sources.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "engine/translation_engine.h"
#include "lang/language_codes.h"
#include "lang/language_detection.h"
#include "lang/language_recognizer.h"
#include "lang/pair_availability.h"
#include "wire/unicode_text.h"

namespace lumaglot {
namespace {

std::string fallbackSample(const std::vector<std::string>& texts) {
  std::string sample;
  const std::size_t count = std::min(texts.size(), FALLBACK_SAMPLE_TEXTS);
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) sample += '\n';
    sample += texts[i];
  }
  return sample;
}

// No probability threshold: any installed non-target language of the sample
// beats the fixed default.
asio::awaitable<std::string> batchFallback(std::string sample, std::string toCode, Language targetLang,
                                           LanguageRecognizer& recognizer, AvailabilityMemo& memo) {
  std::vector<LanguageHypothesis> hypotheses = detectHypotheses(sample, recognizer);
  const std::optional<std::string> source =
      co_await firstInstalledSource(std::move(hypotheses), toCode, std::move(targetLang), std::nullopt, memo);
  // The default is never the target's own language: towards "en-US" it is "ko", towards "ko" it is
  // "en".
  co_return source.value_or(isSameLang(toCode, "en") ? "ko" : "en");
}

// One recognizer and one memo serve every text of the batch.
asio::awaitable<std::vector<std::string>> detectEach(std::vector<std::string> texts, std::string toCode) {
  const Language targetLang{toCode};
  const std::unique_ptr<LanguageRecognizer> recognizer = makeLanguageRecognizer();
  AvailabilityMemo memo;
  // Has to come before the loop, which moves the texts away.
  const std::string fallback = co_await batchFallback(fallbackSample(texts), toCode, targetLang, *recognizer, memo);
  std::vector<std::string> detected;
  detected.reserve(texts.size());
  for (std::string& text : texts) {
    // Nothing to recognise, and the text is never sent: the fallback names it.
    if (!containsLetter(text)) {
      detected.push_back(fallback);
      continue;
    }
    // Awaited one text at a time, since each call resets the shared recognizer.
    detected.push_back(co_await pickAutoSource(std::move(text), toCode, targetLang, fallback, *recognizer, memo));
  }
  co_return detected;
}

std::vector<SourceGroup> groupBySource(const std::vector<std::string>& texts,
                                       const std::vector<std::string>& detected, const std::string& toCode) {
  std::vector<SourceGroup> groups;
  // Holds indices into groups, which stay valid when the vector grows. Towards "ko", "Hi" (en),
  // "안녕" (ko) and "42" (en by fallback) give three groups: en to translate, ko unchanged, en
  // unchanged.
  std::map<std::pair<std::string, bool>, std::size_t> position;
  for (std::size_t i = 0; i < detected.size(); ++i) {
    // Regional variants count as the same language, so "en-GB" towards "en-US" stays unchanged,
    // while "zh-Hans" towards "zh-Hant" is translated.
    const bool unchanged = isSameLang(detected[i], toCode) || !containsLetter(texts[i]);
    const auto [slot, added] = position.try_emplace({detected[i], unchanged}, groups.size());
    if (added) groups.push_back({.source = detected[i], .indices = {}, .unchanged = unchanged});
    groups[slot->second].indices.push_back(i);
  }
  return groups;
}

}  // namespace

asio::awaitable<BatchSources> detectSources(std::vector<std::string> texts, std::string from, std::string to) {
  BatchSources sources{.toCode = normalizeAppleLang(to), .detected = {}, .groups = {}};
  const std::string fromCode = normalizeAppleLang(from);
  // A blank source also normalises to "auto".
  if (fromCode == "auto") {
    // Passes a copy, because groupBySource still needs the texts afterwards.
    sources.detected = co_await detectEach(texts, sources.toCode);
  } else {
    sources.detected.assign(texts.size(), fromCode);
  }
  sources.groups = groupBySource(texts, sources.detected, sources.toCode);
  co_return sources;
}

}  // namespace lumaglot
