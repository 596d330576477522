// A session for a pair that no installed mode translates directly: two
// sessions chained through a mid language (source -> mid, mid -> target).
// Each text goes into the first session as its own call as soon as the call
// arrives, and its intermediate text into the second as soon as the first
// answers it, so both pipelines work on one call at once; the intermediate
// text is the first pipeline's output as it stands. Markers, deadlines,
// several pipelines and restarts are the two sessions' own. A failure of
// either step fails the call. Holds no state between calls: any executor may
// call it, also while earlier calls are outstanding.
#pragma once

#include <asio/any_io_executor.hpp>
#include <memory>
#include <vector>

#include "engine/translation_engine.h"

namespace lumaglot {

class RoutedSession : public TranslationSession {
 public:
  RoutedSession(std::shared_ptr<TranslationSession> first, std::shared_ptr<TranslationSession> second,
                asio::any_io_executor executor);
  RoutedSession(const RoutedSession&) = delete;
  RoutedSession& operator=(const RoutedSession&) = delete;

  asio::awaitable<std::vector<TranslationResponse>> translations(std::vector<TranslationRequest> requests) override;

 private:
  const std::shared_ptr<TranslationSession> first;
  const std::shared_ptr<TranslationSession> second;
  const asio::any_io_executor executor;
};

}  // namespace lumaglot
