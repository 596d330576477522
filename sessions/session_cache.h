// SessionWorkers of recently used language pairs, at most maxEntries; the least
// recently used is evicted first. An actor: each operation runs on the cache's
// own strand, so callers on any executor just co_await it. Workers are shared:
// an evicted one lives on while a batch still holds it. Keys are opaque texts
// ("source|target|requested strategy" for the batches).
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/strand.hpp>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sessions/session_worker.h"

namespace lumaglot {

class SessionCache {
 public:
  explicit SessionCache(asio::any_io_executor executor);
  SessionCache(const SessionCache&) = delete;
  SessionCache& operator=(const SessionCache&) = delete;

  // The one cache of the process, on a strand of the task pool: made empty on
  // first use and kept until the process ends.
  static SessionCache& shared();

  // Keys by value: a coroutine must own what it reads after a co_await.
  asio::awaitable<std::shared_ptr<SessionWorker>> get(std::string key);  // null: miss
  asio::awaitable<void> set(std::string key, std::shared_ptr<SessionWorker> worker);
  // Drops the key's entry only while it holds this worker: another batch may
  // have stored a newer one under the key meanwhile.
  asio::awaitable<void> remove(std::string key, std::shared_ptr<SessionWorker> worker);

  // For tests only: the keys, least recently used first, and a way to start a
  // test from an empty shared cache. The product never calls either.
  asio::awaitable<std::vector<std::string>> keys();
  asio::awaitable<void> clear();

 private:
  // The bodies run on the strand only.
  asio::awaitable<std::shared_ptr<SessionWorker>> getOnStrand(std::string key);
  asio::awaitable<void> setOnStrand(std::string key, std::shared_ptr<SessionWorker> worker);
  asio::awaitable<void> removeOnStrand(std::string key, std::shared_ptr<SessionWorker> worker);
  asio::awaitable<std::vector<std::string>> keysOnStrand();
  asio::awaitable<void> clearOnStrand();
  void touch(const std::string& key);  // on the strand only

  static constexpr std::size_t maxEntries = 8;
  asio::strand<asio::any_io_executor> strand;
  std::map<std::string, std::shared_ptr<SessionWorker>> entries;
  std::vector<std::string> lruOrder;  // least recently used first
};

}  // namespace lumaglot
