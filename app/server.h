// Server mode: the listener on the serial queue "lumaglot", one
// ConnectionHandler per accepted connection. The queue runs on the calling
// thread (main's), so the server makes no thread of its own. Never returns:
// the process ends with status 1 when the listener cannot be made or fails.
#pragma once

#include "base/config.h"

namespace lumaglot {

[[noreturn]] void runServer(const Config& cfg);

}  // namespace lumaglot
