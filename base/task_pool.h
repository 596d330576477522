// The general task pool: routing, translation batches and the health report's
// child tasks run here as coroutines. One per process, made on first use and
// sized to the hardware threads.
#pragma once

#include <asio/thread_pool.hpp>

namespace lumaglot {

asio::thread_pool& taskPool();

}  // namespace lumaglot
