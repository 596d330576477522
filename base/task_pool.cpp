/*
 * Builds the shared pool in a static local, once even under concurrent first calls.
 */
#include "base/task_pool.h"

namespace lumaglot {

asio::thread_pool& taskPool() {
  static asio::thread_pool pool(TASK_POOL_THREADS);
  return pool;
}

}  // namespace lumaglot
