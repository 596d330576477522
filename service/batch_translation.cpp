#include "service/batch_translation.h"

#include <cstddef>
#include <utility>

#include "lang/batch_sources.h"
#include "service/html_translation.h"
#include "sessions/group_translation.h"

namespace lumaglot {
namespace {

constexpr const char* ENGINE_NAME = "apple-translation";

}  // namespace

asio::awaitable<TranslateResponsePayload> appleTranslateBatch(std::vector<std::string> texts,
                                                              std::string from, std::string to,
                                                              std::string strategyName,
                                                              std::string format) {
  TranslateResponsePayload result{
      .translations = {}, .detected = {}, .strategy = strategyName, .engine = ENGINE_NAME};
  // Nothing is normalised, detected or asked of the engine.
  if (texts.empty()) co_return result;

  const bool html = format == "html";
  std::vector<ParsedHTML> fragments;
  // Detection reads a fragment's text. A named value, not a conditional
  // expression: g++ 12 destroys such a temporary in a co_await twice.
  std::vector<std::string> detectionTexts;
  if (html) {
    fragments = parseHTMLTexts(texts);
    detectionTexts = plainTextsOf(fragments);
  } else {
    detectionTexts = texts;
  }
  BatchSources sources = co_await detectSources(std::move(detectionTexts), std::move(from), std::move(to));
  result.translations.resize(texts.size());
  // One group at a time; the first failure ends the batch with nothing.
  for (const SourceGroup& group : sources.groups) {
    if (group.unchanged) {
      for (const std::size_t i : group.indices) result.translations[i] = texts[i];
      continue;
    }
    std::vector<std::string> groupTexts;
    groupTexts.reserve(group.indices.size());
    for (const std::size_t i : group.indices) groupTexts.push_back(texts[i]);
    GroupTranslation translated;
    if (html) {
      std::vector<ParsedHTML> groupFragments;
      for (const std::size_t i : group.indices) groupFragments.push_back(std::move(fragments[i]));
      translated = co_await translateHTMLGroup(group.source, sources.toCode, strategyName, std::move(groupTexts),
                                               std::move(groupFragments));
    } else {
      translated = co_await translateGroup(group.source, sources.toCode, strategyName, std::move(groupTexts));
    }
    for (std::size_t k = 0; k < group.indices.size(); ++k) {
      result.translations[group.indices[k]] = std::move(translated.translations[k]);
    }
    // The strategy of the last group translated.
    result.strategy = std::move(translated.strategy);
  }
  result.detected = std::move(sources.detected);
  co_return result;
}

}  // namespace lumaglot
