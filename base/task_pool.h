// The general task pool: routing, translation batches and the health report's
// child tasks run here as coroutines. One per process, made on first use with
// TASK_POOL_THREADS threads.
#pragma once

#include <asio/thread_pool.hpp>

namespace lumaglot {

// Few on purpose. The serial queue hands every request to the pool, and with
// many idle threads much of its time went to waking one of them (over a
// quarter with 15 threads, under a tenth with 2): on 15 busy cores GET
// /health ran at about 0.5 of nginx's rate with 15 threads, 0.8 with 4 and
// 1.1 with 2 (64 connections), and translations ran no slower with 2, since
// the engine's own processes do that work.
inline constexpr unsigned TASK_POOL_THREADS = 2;

asio::thread_pool& taskPool();

}  // namespace lumaglot
