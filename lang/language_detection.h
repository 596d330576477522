// The source language of a text in auto mode: the recognizer's ranked
// hypotheses, and the choice of one code among them that can be translated
// into the target here. The recognizer and the memo belong to the calling
// batch and are used by one task at a time.
#pragma once

#include <asio/awaitable.hpp>
#include <optional>
#include <string>
#include <vector>

#include "engine/translation_engine.h"
#include "lang/language_recognizer.h"
#include "lang/pair_availability.h"

namespace lumaglot {

inline constexpr int MAX_LANGUAGE_HYPOTHESES = 5;
// A text counts as already in the target language from this probability on.
inline constexpr double TARGET_LANGUAGE_THRESHOLD = 0.65;
// A candidate source below this probability waits for the second pass.
inline constexpr double CANDIDATE_THRESHOLD = 0.35;

// At most MAX_LANGUAGE_HYPOTHESES, never "und", most probable first; equal
// probabilities keep the recognizer's order. Resets the recognizer first.
std::vector<LanguageHypothesis> detectHypotheses(const std::string& text, LanguageRecognizer& recognizer);

// The first hypothesis, in their order, that is not the target language, is
// at least minimumProbability likely (when given) and has its pair installed.
// The caller awaits directly, so the memo outlives the call. Never fails.
asio::awaitable<std::optional<std::string>> firstInstalledSource(std::vector<LanguageHypothesis> hypotheses,
                                                                 std::string toCode, Language targetLang,
                                                                 std::optional<double> minimumProbability,
                                                                 AvailabilityMemo& cache);

// toCode when the text is confidently in the target language, else the most
// probable installed non-target hypothesis (candidates first), else
// batchFallback. The caller awaits directly, so the two references outlive
// the call. Never fails.
asio::awaitable<std::string> pickAutoSource(std::string text, std::string toCode, Language targetLang,
                                            std::string batchFallback, LanguageRecognizer& recognizer,
                                            AvailabilityMemo& cache);

}  // namespace lumaglot
