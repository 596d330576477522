#include "apertium/shared_sessions.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/task_pool.h"

namespace lumaglot {
namespace {

using namespace std::chrono_literals;
using SessionPointer = std::shared_ptr<TranslationSession>;

struct EchoSession : TranslationSession {
  asio::awaitable<std::vector<TranslationResponse>> translations(std::vector<TranslationRequest> requests) override {
    std::vector<TranslationResponse> responses;
    for (TranslationRequest& request : requests) {
      TranslationResponse response;
      response.targetText = std::move(request.sourceText);
      responses.push_back(std::move(response));
    }
    co_return responses;
  }
};

// Starts that take a while, counted, with the budgets they were given.
struct CountedStarts {
  std::atomic<int> count{0};
  std::chrono::milliseconds delay{0};
  std::string failure;  // non-empty: every start throws it
  std::mutex mutex;
  std::vector<std::shared_ptr<StartBudget>> budgets;

  SharedSessions::Start start() {
    return [this](std::shared_ptr<StartBudget> budget) -> SessionPointer {
      ++count;
      {
        std::lock_guard lock(mutex);
        budgets.push_back(budget);
      }
      std::this_thread::sleep_for(delay);
      if (!failure.empty()) throw std::runtime_error(failure);
      return std::make_shared<EchoSession>();
    };
  }
};

std::future<SessionPointer> acquireOnPool(SharedSessions& sessions, const std::string& key, CountedStarts& starts) {
  return asio::co_spawn(taskPool(), sessions.acquire(key, starts.start()), asio::use_future);
}

// The error a request fails with, or empty when it gets a session. Caught
// where it is thrown: an exception handed through a future is freed by
// whichever thread lets go of it last, an ordering the thread sanitizer
// cannot see inside the C++ runtime.
asio::awaitable<std::string> failureOf(SharedSessions& sessions, std::string key, CountedStarts& starts) {
  try {
    co_await sessions.acquire(std::move(key), starts.start());
  } catch (const std::runtime_error& e) {
    co_return e.what();
  }
  co_return "";
}

TEST(SharedSessions, ConcurrentFirstRequestsForAKeyStartItOnce) {
  SharedSessions sessions;
  CountedStarts starts;
  starts.delay = 200ms;
  std::vector<std::future<SessionPointer>> requests;
  for (int i = 0; i < 4; ++i) requests.push_back(acquireOnPool(sessions, "eng-spa", starts));
  std::set<TranslationSession*> handed;
  for (std::future<SessionPointer>& request : requests) handed.insert(request.get().get());
  EXPECT_EQ(starts.count, 1);
  ASSERT_EQ(handed.size(), 1u);
  EXPECT_NE(*handed.begin(), nullptr);
  // Another key is another session.
  EXPECT_NE(acquireOnPool(sessions, "eng-cat", starts).get().get(), *handed.begin());
  EXPECT_EQ(starts.count, 2);
}

TEST(SharedSessions, AFailedStartFailsEveryWaiterWithItsErrorAndTheNextRequestTriesAgain) {
  SharedSessions sessions;
  CountedStarts starts;
  starts.delay = 200ms;
  starts.failure = "the dictionary does not load";
  std::vector<std::future<std::string>> requests;
  for (int i = 0; i < 3; ++i) {
    requests.push_back(asio::co_spawn(taskPool(), failureOf(sessions, "eng-spa", starts), asio::use_future));
  }
  for (std::future<std::string>& request : requests) EXPECT_EQ(request.get(), "the dictionary does not load");
  EXPECT_EQ(starts.count, 1);
  starts.failure.clear();
  EXPECT_NE(acquireOnPool(sessions, "eng-spa", starts).get(), nullptr);
  EXPECT_EQ(starts.count, 2);
}

TEST(SharedSessions, TheSessionGoesWithItsLastHandle) {
  SharedSessions sessions;
  CountedStarts starts;
  SessionPointer first = acquireOnPool(sessions, "eng-spa", starts).get();
  SessionPointer second = acquireOnPool(sessions, "eng-spa", starts).get();
  EXPECT_EQ(first, second);
  const std::weak_ptr<TranslationSession> watched = first;
  first.reset();
  EXPECT_FALSE(watched.expired());
  second.reset();
  EXPECT_TRUE(watched.expired());
  EXPECT_NE(acquireOnPool(sessions, "eng-spa", starts).get(), nullptr);
  EXPECT_EQ(starts.count, 2);
}

// A key's budget outlives its sessions, so failed starts count across them.
TEST(SharedSessions, EachKeyKeepsOneBudgetAcrossItsSessions) {
  SharedSessions sessions;
  CountedStarts starts;
  acquireOnPool(sessions, "eng-spa", starts).get();  // dropped at once
  acquireOnPool(sessions, "eng-spa", starts).get();
  acquireOnPool(sessions, "eng-cat", starts).get();
  ASSERT_EQ(starts.budgets.size(), 3u);
  EXPECT_EQ(starts.budgets[0], starts.budgets[1]);
  EXPECT_NE(starts.budgets[0], starts.budgets[2]);
}

}  // namespace
}  // namespace lumaglot
