#include "lang/pair_availability.h"

#include <optional>
#include <utility>

namespace lumaglot {
namespace {

asio::awaitable<bool> installedFor(std::optional<Strategy> strategy, Language source, Language target) {
  co_return co_await availabilityStatus(strategy, std::move(source), std::move(target)) ==
      AvailabilityStatus::installed;
}

}  // namespace

asio::awaitable<bool> checkPairInstalled(std::string src, Language target, AvailabilityMemo& cache) {
  if (const auto known = cache.find(src); known != cache.end()) co_return known->second;
  const Language source{src};
  bool installed = false;
  // Only "installed" counts: a pair that could be downloaded is as unusable
  // now as one that cannot be translated at all.
  if (translationStrategiesOffered()) {
    installed = co_await installedFor(Strategy::highFidelity, source, target);
    if (!installed) installed = co_await installedFor(Strategy::lowLatency, source, target);
  }
  if (!installed) installed = co_await installedFor(std::nullopt, source, target);
  cache.emplace(std::move(src), installed);
  co_return installed;
}

}  // namespace lumaglot
