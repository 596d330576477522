#include "sessions/session_worker.h"

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>
#include <utility>

#include "base/task_pool.h"

namespace lumaglot {
namespace {

// Runs on the worker's strand until the session suspends it. Owns its
// session reference, so it needs nothing of the worker.
asio::awaitable<std::vector<TranslationResponse>> translateOnStrand(
    std::shared_ptr<TranslationSession> session, std::vector<TranslationRequest> requests) {
  co_return co_await session->translations(std::move(requests));
}

}  // namespace

SessionWorker::SessionWorker(std::shared_ptr<TranslationSession> session, std::string strategy)
    : SessionWorker(std::move(session), std::move(strategy), taskPool().get_executor()) {}

SessionWorker::SessionWorker(std::shared_ptr<TranslationSession> session, std::string strategy,
                             asio::any_io_executor executor)
    : session(std::move(session)), strategy(std::move(strategy)), strand(asio::make_strand(executor)) {}

asio::awaitable<std::vector<TranslationResponse>> SessionWorker::translate(
    std::vector<TranslationRequest> requests) {
  co_return co_await asio::co_spawn(strand, translateOnStrand(session, std::move(requests)),
                                    asio::use_awaitable);
}

}  // namespace lumaglot
