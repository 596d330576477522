#include "apertium/shared_sessions.h"

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace lumaglot {

// A failed start is kept as its message, and each waiter throws an error of
// its own: one exception object rethrown on several threads would be freed by
// whichever lets go of it last.
struct SharedSessions::Pending {
  std::mutex mutex;  // guards the rest
  bool finished = false;
  std::shared_ptr<TranslationSession> session;
  std::optional<std::string> failure;
  std::vector<std::function<void()>> wakeUps;  // each resumes one waiting request on its executor

  void finish(std::shared_ptr<TranslationSession> started, std::optional<std::string> error) {
    std::vector<std::function<void()>> waiting;
    {
      std::lock_guard lock(mutex);
      finished = true;
      session = std::move(started);
      failure = std::move(error);
      waiting.swap(wakeUps);
    }
    for (const std::function<void()>& wakeUp : waiting) wakeUp();
  }
};

namespace {

using Pending = SharedSessions::Pending;

// Completes once the start has ended. The check and the registration happen
// under the start's lock, so no end is missed; the completion is posted to
// the waiter's own executor, never run on the starter's thread.
template <typename Token>
auto startEnded(std::shared_ptr<Pending> pending, Token&& token) {
  return asio::async_initiate<Token, void()>(
      [pending](auto handler) {
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        auto wakeUp = [shared] {
          const auto executor = asio::get_associated_executor(*shared);
          asio::post(executor, std::move(*shared));
        };
        {
          std::lock_guard lock(pending->mutex);
          if (!pending->finished) {
            pending->wakeUps.push_back(std::move(wakeUp));
            return;
          }
        }
        wakeUp();
      },
      token);
}

}  // namespace

asio::awaitable<std::shared_ptr<TranslationSession>> SharedSessions::acquire(std::string key, Start start) {
  std::shared_ptr<Pending> pending;
  std::shared_ptr<StartBudget> budget;
  bool starter = false;
  {
    std::lock_guard lock(mutex);
    Entry& entry = entries[key];
    if (std::shared_ptr<TranslationSession> session = entry.session.lock()) co_return session;
    if (!entry.pending) {
      entry.pending = std::make_shared<Pending>();
      starter = true;
    }
    pending = entry.pending;
    budget = entry.budget;
  }
  if (!starter) {
    co_await startEnded(pending, asio::use_awaitable);
    std::lock_guard lock(pending->mutex);
    if (pending->failure) throw std::runtime_error(*pending->failure);
    co_return pending->session;
  }
  std::shared_ptr<TranslationSession> session;
  std::exception_ptr failure;
  std::optional<std::string> message;
  try {
    session = start(budget);
  } catch (const std::exception& e) {
    failure = std::current_exception();
    message = e.what();
  } catch (...) {
    failure = std::current_exception();
    message = "The translation session could not start.";
  }
  {
    std::lock_guard lock(mutex);
    Entry& entry = entries[key];
    entry.pending.reset();
    entry.session = session;
  }
  pending->finish(session, std::move(message));
  if (failure) std::rethrow_exception(failure);
  co_return session;
}

}  // namespace lumaglot
