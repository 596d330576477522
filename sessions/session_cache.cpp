/*
 * Keeps shared workers in a map and their keys in a list ordered by use. Each public method spawns
 * its OnStrand counterpart on the strand and awaits the result. Those bodies run without
 * suspending, so they do not overlap and the two containers need no mutex. Both must hold the same
 * keys whenever a body ends.
 */
#include "sessions/session_cache.h"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>
#include <utility>

#include "base/task_pool.h"

namespace lumaglot {

SessionCache::SessionCache(asio::any_io_executor executor) : strand(asio::make_strand(executor)) {}

SessionCache& SessionCache::shared() {
  // The pool is made first, so it outlives the cache at exit.
  static SessionCache cache(taskPool().get_executor());
  return cache;
}

asio::awaitable<std::shared_ptr<SessionWorker>> SessionCache::get(std::string key) {
  co_return co_await asio::co_spawn(strand, getOnStrand(std::move(key)), asio::use_awaitable);
}

asio::awaitable<void> SessionCache::set(std::string key, std::shared_ptr<SessionWorker> worker) {
  co_await asio::co_spawn(strand, setOnStrand(std::move(key), std::move(worker)), asio::use_awaitable);
}

asio::awaitable<void> SessionCache::remove(std::string key, std::shared_ptr<SessionWorker> worker) {
  co_await asio::co_spawn(strand, removeOnStrand(std::move(key), std::move(worker)), asio::use_awaitable);
}

asio::awaitable<std::vector<std::string>> SessionCache::keys() {
  co_return co_await asio::co_spawn(strand, keysOnStrand(), asio::use_awaitable);
}

asio::awaitable<void> SessionCache::clear() {
  co_await asio::co_spawn(strand, clearOnStrand(), asio::use_awaitable);
}

asio::awaitable<std::shared_ptr<SessionWorker>> SessionCache::getOnStrand(std::string key) {
  const auto found = entries.find(key);
  if (found == entries.end()) co_return nullptr;
  touch(key);
  co_return found->second;
}

asio::awaitable<void> SessionCache::setOnStrand(std::string key, std::shared_ptr<SessionWorker> worker) {
  entries.insert_or_assign(key, std::move(worker));
  touch(key);
  // The key just set is last, so it is never the one evicted.
  while (lruOrder.size() > maxEntries) {
    // The map entry goes first: its key is read from lruOrder.front(), which the next line
    // destroys.
    entries.erase(lruOrder.front());
    lruOrder.erase(lruOrder.begin());
  }
  co_return;
}

asio::awaitable<void> SessionCache::removeOnStrand(std::string key, std::shared_ptr<SessionWorker> worker) {
  const auto found = entries.find(key);
  // Pointers are compared, so a worker already evicted or replaced makes this a no-op.
  if (found == entries.end() || found->second != worker) co_return;
  entries.erase(found);
  std::erase(lruOrder, key);
  co_return;
}

asio::awaitable<std::vector<std::string>> SessionCache::keysOnStrand() { co_return lruOrder; }

asio::awaitable<void> SessionCache::clearOnStrand() {
  entries.clear();
  lruOrder.clear();
  co_return;
}

// Moves the key to the end, or adds it there: with a, b, c in the list, touching a gives b, c, a.
// The key must not refer to an element of lruOrder, since the erase would change it before the
// push; the callers pass their own copies.
void SessionCache::touch(const std::string& key) {
  std::erase(lruOrder, key);
  lruOrder.push_back(key);
}

}  // namespace lumaglot
