// The health report of both front ends. Asks the engine afresh on every call;
// never fails.
#pragma once

#include <asio/awaitable.hpp>

#include "base/config.h"
#include "wire/payloads.h"

namespace lumaglot {

asio::awaitable<HealthResponsePayload> collectHealth(Config cfg);

}  // namespace lumaglot
