/*
 * Translates each request in two steps, feeding the first session's output to the second, and
 * gathers the results in request order. translations() makes a strand and a RoutedCall for the
 * call, and gather() starts one throughBoth() per request on the executor. Their completions come
 * back on the strand, where they fill in the responses and wake gather() after the last one or the
 * first failure.
 */
#include "apertium/routed_session.h"

#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <optional>
#include <string>
#include <stdexcept>
#include <utility>

namespace lumaglot {
namespace {

// One call's results; touched only on its strand.
struct RoutedCall {
  // The timer serves as an event: its expiry is the farthest time point, so in practice only
  // cancel() ends the wait. responses has its full size from the start, so each completion writes
  // its own slot, whatever the order.
  explicit RoutedCall(asio::strand<asio::any_io_executor> strand, std::size_t count)
      : strand(strand), responses(count), remaining(count), done(strand, asio::steady_timer::time_point::max()) {}
  asio::strand<asio::any_io_executor> strand;
  std::vector<TranslationResponse> responses;
  std::size_t remaining;
  std::exception_ptr failure;
  asio::steady_timer done;
};

// The count is checked first because front() on an empty vector is undefined.
TranslationResponse onlyResponse(std::vector<TranslationResponse> responses, const char* step) {
  if (responses.size() != 1) {
    throw std::runtime_error(std::string("The ") + step + " step of the route answered " +
                             std::to_string(responses.size()) + " texts for one.");
  }
  return std::move(responses.front());
}

asio::awaitable<TranslationResponse> throughBoth(std::shared_ptr<TranslationSession> first,
                                                 std::shared_ptr<TranslationSession> second,
                                                 TranslationRequest request) {
  // Copied before the request is moved away, as the second step needs the same format. Only the
  // text and the format go on to that step.
  const TextFormat format = request.format;
  std::vector<TranslationRequest> one;
  one.push_back(std::move(request));
  TranslationResponse mid = onlyResponse(co_await first->translations(std::move(one)), "first");
  std::vector<TranslationRequest> next;
  next.push_back({.sourceText = std::move(mid.targetText), .format = format});
  co_return onlyResponse(co_await second->translations(std::move(next)), "second");
}

// Runs on the call's strand, as do the steps' completions: the count and the
// wake-up cannot race.
asio::awaitable<std::vector<TranslationResponse>> gather(std::shared_ptr<RoutedCall> call,
                                                         std::shared_ptr<TranslationSession> first,
                                                         std::shared_ptr<TranslationSession> second,
                                                         asio::any_io_executor executor,
                                                         std::vector<TranslationRequest> requests) {
  for (std::size_t i = 0; i < requests.size(); ++i) {
    // With two requests, the second may finish first: it fills slot 1 and leaves remaining at 1,
    // then the other fills slot 0 and wakes the waiter. The handler holds the call, so steps that
    // end after a failure still have somewhere to write.
    asio::co_spawn(executor, throughBoth(first, second, std::move(requests[i])),
                   asio::bind_executor(call->strand, [call, i](std::exception_ptr failure, TranslationResponse response) {
                     // The first failure ends the wait; the other steps finish unseen.
                     if (failure) {
                       if (!call->failure) call->failure = failure;
                       call->done.cancel();
                     } else {
                       call->responses[i] = std::move(response);
                     }
                     if (--call->remaining == 0) call->done.cancel();
                   }));
  }
  // cancel() wakes only a wait that has already begun. Completions need the strand that this
  // coroutine occupies, so none can slip in between this test and the start of the wait.
  if (call->remaining > 0 && !call->failure) {
    asio::error_code ignored;
    co_await call->done.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
  if (call->failure) std::rethrow_exception(call->failure);
  co_return std::move(call->responses);
}

}  // namespace

RoutedSession::RoutedSession(std::shared_ptr<TranslationSession> first, std::shared_ptr<TranslationSession> second,
                             asio::any_io_executor executor)
    : first(std::move(first)), second(std::move(second)), executor(std::move(executor)) {}

asio::awaitable<std::vector<TranslationResponse>> RoutedSession::translations(
    std::vector<TranslationRequest> requests) {
  if (requests.empty()) co_return std::vector<TranslationResponse>{};
  // A strand for each call lets separate calls run side by side. The size is read here, before the
  // requests are moved into gather().
  auto call = std::make_shared<RoutedCall>(asio::make_strand(executor), requests.size());
  // Spawning puts gather() on the call's strand whatever executor the caller runs on, and an
  // exception from it is rethrown to the caller.
  co_return co_await asio::co_spawn(call->strand, gather(call, first, second, executor, std::move(requests)),
                                    asio::use_awaitable);
}

}  // namespace lumaglot
