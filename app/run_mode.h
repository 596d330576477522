// Which of the four run modes the arguments select, and how the process ends.
#pragma once

#include <string>
#include <vector>

#include "base/config.h"

namespace lumaglot {

enum class RunMode { help, version, selftest, nativeMessaging, testTranslation, server };

// The first mode that applies, in the order help ("--help" or "-h"), version,
// self test, native messaging, test translation, server. Help, version and
// native messaging look at every argument after argument 0 as it stands,
// whether or not parsing took it as a value.
RunMode chooseRunMode(const Config& cfg, const std::vector<std::string>& arguments);

// What --help prints on standard output: the command lines and what each does.
const std::string& usageText();
// What --version prints: "lumaglot" and the version, one line.
std::string versionText();

// Flushes the standard streams and ends the process at once, without running
// static destructors while pool threads may still be at work; what was
// registered with std::at_quick_exit runs first.
[[noreturn]] void exitProcess(int status);

}  // namespace lumaglot
