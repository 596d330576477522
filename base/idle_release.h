// The idle release of a cache whose contents an idle server must not hold:
// the base of the cache's shared state. Each use stamps the time without a
// lock; after a load the cache calls armOnce() with `loading` held. When the
// wait ends it waits again if the cache was used meanwhile, else it calls the
// owner's releaseIdle() with `loading` held. The wait runs on the task pool,
// holds the state only weakly and owns its timer, so no timer outlives the
// pool's context and a dropped cache stops its wait.
#pragma once

#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <system_error>

#include "base/task_pool.h"

namespace lumaglot {

template <typename Owner>
class IdleRelease {
 public:
  using Clock = std::chrono::steady_clock;

  explicit IdleRelease(std::chrono::milliseconds idleTime) : idleTime(idleTime) {}
  IdleRelease(const IdleRelease&) = delete;
  IdleRelease& operator=(const IdleRelease&) = delete;

  void touch() { lastUse.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed); }

  // With loading held: starts the wait unless one is pending.
  static void armOnce(const std::shared_ptr<Owner>& owner) {
    if (static_cast<IdleRelease&>(*owner).timer.expired()) arm(owner);
  }

  // Without loading held: the cache is going away.
  void cancel() {
    std::lock_guard lock(loading);
    if (const std::shared_ptr<asio::steady_timer> pending = timer.lock()) pending->cancel();
  }

  std::mutex loading;  // held while loading, and by the wait's state

 private:
  Clock::time_point due() const {
    return Clock::time_point(Clock::duration(lastUse.load(std::memory_order_relaxed))) + idleTime;
  }

  static void arm(const std::shared_ptr<Owner>& owner) {
    IdleRelease& state = *owner;
    auto pending = std::make_shared<asio::steady_timer>(taskPool().get_executor(), state.due());
    state.timer = pending;
    pending->async_wait([pending, weak = std::weak_ptr<Owner>(owner)](const std::error_code& error) {
      if (error) return;
      if (const std::shared_ptr<Owner> alive = weak.lock()) expire(alive);
    });
  }

  static void expire(const std::shared_ptr<Owner>& owner) {
    IdleRelease& state = *owner;
    std::lock_guard lock(state.loading);
    state.timer.reset();
    if (Clock::now() < state.due()) {
      arm(owner);
      return;
    }
    owner->releaseIdle();
  }

  const std::chrono::milliseconds idleTime;
  std::atomic<Clock::rep> lastUse{0};
  std::weak_ptr<asio::steady_timer> timer;  // guarded by loading
};

}  // namespace lumaglot
