// Which of the four run modes the arguments select, and how the process ends.
#pragma once

#include <string>
#include <vector>

#include "base/config.h"

namespace lumaglot {

enum class RunMode { selftest, nativeMessaging, testTranslation, server };

// The first mode that applies, in the order self test, native messaging, test
// translation, server. Native messaging looks at every argument after
// argument 0 as it stands, whether or not parsing took it as a value.
RunMode chooseRunMode(const Config& cfg, const std::vector<std::string>& arguments);

// Flushes the standard streams and ends the process at once, without running
// static destructors while pool threads may still be at work.
[[noreturn]] void exitProcess(int status);

}  // namespace lumaglot
