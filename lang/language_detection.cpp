/*
 * Picks a source code for one text by ranking the recognizer's guesses and checking which has an
 * installed pair with the target. detectHypotheses prepares the ranked list, firstInstalledSource
 * walks it until a code is usable, and pickAutoSource makes that walk with a probability floor
 * and, if it finds nothing, again without one.
 */
#include "lang/language_detection.h"

#include <algorithm>
#include <utility>

#include "lang/language_codes.h"

namespace lumaglot {

std::vector<LanguageHypothesis> detectHypotheses(const std::string& text, LanguageRecognizer& recognizer) {
  recognizer.reset();
  recognizer.processString(text);
  std::vector<LanguageHypothesis> hypotheses = recognizer.languageHypotheses(MAX_LANGUAGE_HYPOTHESES);
  // Done before callers read the front: "und" at 0.5 ahead of "en" at 0.3 leaves "en" leading.
  std::erase_if(hypotheses, [](const LanguageHypothesis& h) { return h.code == "und"; });
  // Sorting precedes the cut below, so the cut drops the least probable entries.
  std::stable_sort(
      hypotheses.begin(), hypotheses.end(),
      [](const LanguageHypothesis& a, const LanguageHypothesis& b) { return a.probability > b.probability; });
  // A recognizer that ignored the maximum must not widen the search.
  const auto maximum = static_cast<std::size_t>(MAX_LANGUAGE_HYPOTHESES);
  if (hypotheses.size() > maximum) hypotheses.resize(maximum);
  return hypotheses;
}

asio::awaitable<std::optional<std::string>> firstInstalledSource(std::vector<LanguageHypothesis> hypotheses,
                                                                 std::string toCode, Language targetLang,
                                                                 std::optional<double> minimumProbability,
                                                                 AvailabilityMemo& cache) {
  for (const LanguageHypothesis& h : hypotheses) {
    if (isSameLang(h.code, toCode)) continue;
    if (minimumProbability && h.probability < *minimumProbability) continue;
    // Asked last, so the engine is not consulted about codes the two tests above rule out.
    if (co_await checkPairInstalled(h.code, targetLang, cache)) co_return h.code;
  }
  co_return std::nullopt;
}

asio::awaitable<std::string> pickAutoSource(std::string text, std::string toCode, Language targetLang,
                                            std::string batchFallback, LanguageRecognizer& recognizer,
                                            AvailabilityMemo& cache) {
  const std::vector<LanguageHypothesis> hypotheses = detectHypotheses(text, recognizer);
  // Also guards the front() calls below.
  if (hypotheses.empty()) co_return batchFallback;
  // The target wins only as toCode itself, never as a regional hypothesis.
  if (isSameLang(hypotheses.front().code, toCode) &&
      hypotheses.front().probability >= TARGET_LANGUAGE_THRESHOLD) {
    co_return toCode;
  }
  // Towards "ko", with "ja" at 0.5 and "en" at 0.2, this pass asks only about "ja"; "en" gets its
  // turn in the second pass if "ja" is not installed.
  std::optional<std::string> source =
      co_await firstInstalledSource(hypotheses, toCode, targetLang, CANDIDATE_THRESHOLD, cache);
  // Codes asked above are answered by the memo now.
  if (!source) source = co_await firstInstalledSource(hypotheses, toCode, targetLang, std::nullopt, cache);
  co_return source.value_or(std::move(batchFallback));
}

}  // namespace lumaglot
