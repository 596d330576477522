// One session per key (the engine's key is an installed mode file), shared by
// everyone who asks for it: the engine hands out handles (shared pointers) to
// it, whatever the strategy, and it goes when its last handle goes. The first
// request for a key starts the session; requests that come while it starts
// wait for that start (suspended, no thread blocked) and get its session, or
// its error. Each key keeps one StartBudget for as long as the registry
// lives, so a mode that keeps failing to start is refused across sessions.
//
// Any thread may await acquire(): a mutex guards the map (it is held only for
// lookups, never across a start or a wait), and a request that waits for a
// start is resumed on its own executor when the start ends. The start itself
// runs on the caller's executor, so a slow start of one key never holds up
// another. Holds no executor of its own, so it may outlive any.
#pragma once

#include <asio/awaitable.hpp>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "apertium/start_budget.h"
#include "engine/translation_engine.h"

namespace lumaglot {

class SharedSessions {
 public:
  // Starts a session for the key with the key's budget; throws
  // std::runtime_error when it cannot.
  using Start = std::function<std::shared_ptr<TranslationSession>(std::shared_ptr<StartBudget>)>;

  SharedSessions() = default;
  SharedSessions(const SharedSessions&) = delete;
  SharedSessions& operator=(const SharedSessions&) = delete;

  // The key's session: the running one, the one being started, or one that
  // start makes now. Key and start by value: a coroutine must own them.
  asio::awaitable<std::shared_ptr<TranslationSession>> acquire(std::string key, Start start);

  struct Pending;  // a start under way and the requests that wait for it

 private:
  struct Entry {
    std::weak_ptr<TranslationSession> session;
    std::shared_ptr<Pending> pending;
    std::shared_ptr<StartBudget> budget = std::make_shared<StartBudget>();
  };
  std::mutex mutex;
  // Kept with their budgets when their sessions go; the keys are the
  // installed modes, so there are few. Guarded by mutex.
  std::map<std::string, Entry> entries;
};

}  // namespace lumaglot
