#include "service/batch_translation.h"

#include <cstddef>
#include <utility>

#include "lang/batch_sources.h"
#include "sessions/group_translation.h"

namespace lumaglot {
namespace {

constexpr const char* ENGINE_NAME = "apple-translation";

}  // namespace

asio::awaitable<TranslateResponsePayload> appleTranslateBatch(std::vector<std::string> texts,
                                                              std::string from, std::string to,
                                                              std::string strategyName) {
  TranslateResponsePayload result{
      .translations = {}, .detected = {}, .strategy = strategyName, .engine = ENGINE_NAME};
  // Nothing is normalised, detected or asked of the engine.
  if (texts.empty()) co_return result;

  BatchSources sources = co_await detectSources(texts, std::move(from), std::move(to));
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
    GroupTranslation translated =
        co_await translateGroup(group.source, sources.toCode, strategyName, std::move(groupTexts));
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
