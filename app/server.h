// Server mode: the listener on the serial queue "lumaglot", one
// ConnectionHandler per accepted connection. Never returns: the process ends
// with status 1 when the listener cannot be made or fails.
#pragma once

#include "base/config.h"

namespace lumaglot {

[[noreturn]] void runServer(const Config& cfg);

}  // namespace lumaglot
