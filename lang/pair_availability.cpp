#include "lang/pair_availability.h"

#include <utility>

namespace lumaglot {

asio::awaitable<bool> checkPairInstalled(std::string src, Language target, AvailabilityMemo& cache) {
  if (const auto known = cache.find(src); known != cache.end()) co_return known->second;
  Language source{src};
  // Only "installed" counts: a pair that could be downloaded is as unusable
  // now as one that cannot be translated at all.
  const PairAvailability availability =
      co_await pairAvailability(std::move(source), std::move(target), Strategy::highFidelity);
  const bool installed = availability.status == AvailabilityStatus::installed;
  cache.emplace(std::move(src), installed);
  co_return installed;
}

}  // namespace lumaglot
