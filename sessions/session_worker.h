// One engine session of a language pair, with the name of the strategy it was
// made with. An actor: translate enters the worker's own strand before it
// touches the session, and leaves it while the engine works, so overlapping
// calls reach the session (which streams them into its pipelines at once). Shared by the
// cache and by every batch that uses it; it lives while either holds it.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/strand.hpp>
#include <memory>
#include <string>
#include <vector>

#include "engine/translation_engine.h"

namespace lumaglot {

class SessionWorker {
 public:
  // On a strand of the task pool.
  SessionWorker(std::shared_ptr<TranslationSession> session, std::string strategy);
  SessionWorker(std::shared_ptr<TranslationSession> session, std::string strategy,
                asio::any_io_executor executor);
  SessionWorker(const SessionWorker&) = delete;
  SessionWorker& operator=(const SessionWorker&) = delete;

  // The whole list goes to the session in one call; responses and failures
  // come back unchanged.
  asio::awaitable<std::vector<TranslationResponse>> translate(std::vector<TranslationRequest> requests);

  const std::shared_ptr<TranslationSession> session;
  // "highFidelity", "lowLatency" or "default", as the session factory reported.
  const std::string strategy;

 private:
  asio::strand<asio::any_io_executor> strand;
};

}  // namespace lumaglot
