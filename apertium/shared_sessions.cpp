#include "apertium/shared_sessions.h"

#include <asio/co_spawn.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cassert>
#include <exception>
#include <utility>

namespace lumaglot {

struct SharedSessions::Pending {
  explicit Pending(const asio::strand<asio::any_io_executor>& strand)
      : done(strand, asio::steady_timer::time_point::max()) {}
  bool finished = false;
  std::shared_ptr<TranslationSession> session;
  std::exception_ptr failure;
  asio::steady_timer done;  // cancelled when the start has ended
};

namespace {

asio::awaitable<std::shared_ptr<TranslationSession>> runStart(SharedSessions::Start start,
                                                              std::shared_ptr<StartBudget> budget) {
  co_return start(std::move(budget));
}

}  // namespace

SharedSessions::SharedSessions(asio::any_io_executor executor) : strand(asio::make_strand(std::move(executor))) {}

asio::awaitable<std::shared_ptr<TranslationSession>> SharedSessions::acquire(std::string key, Start start) {
  asio::any_io_executor caller = co_await asio::this_coro::executor;
  co_return co_await asio::co_spawn(strand, acquireOnStrand(std::move(key), std::move(start), std::move(caller)),
                                    asio::use_awaitable);
}

asio::awaitable<std::shared_ptr<TranslationSession>> SharedSessions::acquireOnStrand(std::string key, Start start,
                                                                                     asio::any_io_executor caller) {
  assert(strand.running_in_this_thread());
  Entry& entry = entries[key];
  if (std::shared_ptr<TranslationSession> session = entry.session.lock()) co_return session;
  if (std::shared_ptr<Pending> pending = entry.pending) {
    while (!pending->finished) {
      asio::error_code woken;
      co_await pending->done.async_wait(asio::redirect_error(asio::use_awaitable, woken));
    }
    if (pending->failure) std::rethrow_exception(pending->failure);
    co_return pending->session;
  }
  auto pending = std::make_shared<Pending>(strand);
  entry.pending = pending;
  try {
    pending->session = co_await asio::co_spawn(caller, runStart(std::move(start), entry.budget), asio::use_awaitable);
  } catch (...) {
    pending->failure = std::current_exception();
  }
  // The map may have changed while the start ran: look the entry up again.
  Entry& started = entries[key];
  started.pending.reset();
  started.session = pending->session;
  pending->finished = true;
  pending->done.cancel();
  if (pending->failure) std::rethrow_exception(pending->failure);
  co_return pending->session;
}

}  // namespace lumaglot
