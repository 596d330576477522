// The native-messaging host: framed JSON requests on standard input, one
// framed reply each on standard output, strictly one at a time.
#pragma once

#include <asio/awaitable.hpp>

#include "base/config.h"

namespace lumaglot {

// Returns when the input ends, a frame is unusable or a oneShot request was
// answered. Writes nothing but replies, and nothing to standard error.
asio::awaitable<void> runNativeMessaging(Config cfg);

}  // namespace lumaglot
