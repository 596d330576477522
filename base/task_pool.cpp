#include "base/task_pool.h"

#include <algorithm>
#include <thread>

namespace lumaglot {

asio::thread_pool& taskPool() {
  static asio::thread_pool pool(std::max(2u, std::thread::hardware_concurrency()));
  return pool;
}

}  // namespace lumaglot
