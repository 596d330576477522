// Makes the engine session of one pair for one requested strategy name, as a
// worker that carries the name of the strategy it was made with: the requested
// strategy first, then the other, then none, as the engine reports the pair
// installed. Keeps no state; two calls for one pair are independent.
#pragma once

#include <asio/awaitable.hpp>
#include <memory>
#include <string>

#include "engine/translation_engine.h"
#include "sessions/session_worker.h"

namespace lumaglot {

// "lowLatency", compared exactly, asks for low latency first; any other name
// for high fidelity. The worker's strategy is "highFidelity", "lowLatency" or
// "default" (made without one). Throws BridgeError::notInstalled when the
// status without a strategy was supported, BridgeError::unsupportedPair
// otherwise, each with the two languages' codes; std::runtime_error when the
// engine cannot start the session after all.
asio::awaitable<std::shared_ptr<SessionWorker>> makeSession(Language source, Language target,
                                                            std::string strategyName);

}  // namespace lumaglot
