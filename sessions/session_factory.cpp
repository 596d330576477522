/*
 * Turns a requested strategy name into an engine session wrapped in a worker. It asks for the
 * pair's availability, throws unless the pair is installed, and makes the session with the
 * strategy that the availability names, which may differ from the one asked for or be absent.
 */
#include "sessions/session_factory.h"

#include <memory>
#include <optional>
#include <utility>

#include "base/bridge_error.h"

namespace lumaglot {
namespace {

const char* nameOf(std::optional<Strategy> strategy) {
  if (!strategy) return "default";
  switch (*strategy) {
    case Strategy::lowLatency:
      return "lowLatency";
    case Strategy::highFidelity:
      return "highFidelity";
  }
  // Both cases above return; this answers for a value that matches neither.
  return "highFidelity";
}

}  // namespace

asio::awaitable<std::shared_ptr<SessionWorker>> makeSession(Language source, Language target,
                                                            std::string strategyName) {
  const Strategy first = strategyName == "lowLatency" ? Strategy::lowLatency : Strategy::highFidelity;
  const PairAvailability availability = co_await pairAvailability(source, target, first);
  if (availability.status == AvailabilityStatus::supported) {
    throw BridgeError::notInstalled(source.identifier, target.identifier);
  }
  if (availability.status != AvailabilityStatus::installed) {
    throw BridgeError::unsupportedPair(source.identifier, target.identifier);
  }
  const std::shared_ptr<TranslationEngine> engine = translationEngine();
  // The languages are moved only here, since the errors above still read their identifiers.
  std::shared_ptr<TranslationSession> session =
      co_await engine->makeSession(std::move(source), std::move(target), availability.strategy);
  co_return std::make_shared<SessionWorker>(std::move(session), nameOf(availability.strategy));
}

}  // namespace lumaglot
