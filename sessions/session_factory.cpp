#include "sessions/session_factory.h"

#include <optional>
#include <utility>

#include "base/bridge_error.h"

namespace lumaglot {
namespace {

const char* nameOf(Strategy strategy) {
  switch (strategy) {
    case Strategy::lowLatency:
      return "lowLatency";
    case Strategy::highFidelity:
      return "highFidelity";
  }
  return "highFidelity";
}

[[noreturn]] void failBy(AvailabilityStatus lastStatus, std::string srcCode, std::string toCode) {
  if (lastStatus == AvailabilityStatus::supported) {
    throw BridgeError::notInstalled(std::move(srcCode), std::move(toCode));
  }
  throw BridgeError::unsupportedPair(std::move(srcCode), std::move(toCode));
}

}  // namespace

asio::awaitable<std::shared_ptr<TranslationSession>> makeSession(Language source, Language target,
                                                                 std::string srcCode, std::string toCode,
                                                                 std::string strategyName,
                                                                 std::string& usedStrategy) {
  const std::shared_ptr<TranslationEngine> engine = translationEngine();
  if (!translationStrategiesOffered()) {
    // Without strategies the engine's one way of translating is reported as
    // the low-latency one.
    const AvailabilityStatus status = co_await availabilityStatus(std::nullopt, source, target);
    if (status != AvailabilityStatus::installed) failBy(status, std::move(srcCode), std::move(toCode));
    auto session = co_await engine->makeSession(std::move(source), std::move(target), std::nullopt);
    usedStrategy = "lowLatency";
    co_return session;
  }
  // Exact comparison: any other name, LowLatency included, asks for high fidelity.
  const Strategy first = strategyName == "lowLatency" ? Strategy::lowLatency : Strategy::highFidelity;
  const Strategy second = first == Strategy::lowLatency ? Strategy::highFidelity : Strategy::lowLatency;
  const Strategy order[] = {first, second};
  for (const Strategy strategy : order) {
    if (co_await availabilityStatus(strategy, source, target) == AvailabilityStatus::installed) {
      auto session = co_await engine->makeSession(source, target, strategy);
      usedStrategy = nameOf(strategy);
      co_return session;
    }
  }
  const AvailabilityStatus status = co_await availabilityStatus(std::nullopt, source, target);
  if (status != AvailabilityStatus::installed) failBy(status, std::move(srcCode), std::move(toCode));
  auto session = co_await engine->makeSession(std::move(source), std::move(target), std::nullopt);
  usedStrategy = "default";
  co_return session;
}

}  // namespace lumaglot
