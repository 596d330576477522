// Makes the engine session of one pair for one requested strategy name: the
// requested strategy first, then the other, then none, each only after the
// engine reported the pair installed for it. Keeps no state; two calls for one
// pair are independent.
#pragma once

#include <asio/awaitable.hpp>
#include <memory>
#include <string>

#include "engine/translation_engine.h"

namespace lumaglot {

// usedStrategy receives "highFidelity", "lowLatency" or "default", and is
// written only when a session is returned; the caller awaits the call
// directly, so the reference outlives it. srcCode and toCode serve only the
// error. Throws BridgeError::notInstalled when the last status was supported,
// BridgeError::unsupportedPair otherwise.
asio::awaitable<std::shared_ptr<TranslationSession>> makeSession(Language source, Language target,
                                                                 std::string srcCode, std::string toCode,
                                                                 std::string strategyName,
                                                                 std::string& usedStrategy);

}  // namespace lumaglot
