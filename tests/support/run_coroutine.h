// Runs a coroutine on the task pool and blocks the test's own thread until it
// has finished: its result, or its exception rethrown.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <utility>

#include "base/task_pool.h"

namespace lumaglot {

template <typename T>
T runOnPool(asio::awaitable<T> coroutine) {
  return asio::co_spawn(taskPool(), std::move(coroutine), asio::use_future).get();
}

}  // namespace lumaglot
