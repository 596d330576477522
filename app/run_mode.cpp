/*
 * Picks one run mode from the parsed Config and the raw arguments, supplies the help and version
 * texts, and ends the process with its output flushed.
 */
#include "app/run_mode.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string_view>

namespace lumaglot {
namespace {

// Chrome starts a native host with the calling extension's origin as an argument, not with the
// flag.
bool selectsNativeMessaging(const std::string& argument) {
  return argument == "--native-messaging" || argument.starts_with("chrome-extension://") ||
         argument.starts_with("moz-extension://");
}

}  // namespace

RunMode chooseRunMode(const Config& cfg, const std::vector<std::string>& arguments) {
  const auto given = [&](std::string_view flag) {
    // Argument 0 is the program; with no arguments at all, begin() + 1 would step past the end.
    return std::find(arguments.begin() + (arguments.empty() ? 0 : 1), arguments.end(), flag) != arguments.end();
  };
  if (given("--help") || given("-h")) return RunMode::help;
  if (given("--version")) return RunMode::version;
  if (cfg.selftest) return RunMode::selftest;
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    // Tested before testText, so "--test --native-messaging" runs the host although parsing took
    // the flag as the text.
    if (selectsNativeMessaging(arguments[i])) return RunMode::nativeMessaging;
  }
  if (cfg.testText) return RunMode::testTranslation;
  return RunMode::server;
}

const std::string& usageText() {
  static const std::string text =
      "lumaglot [--host H] [--port P] [--token T]        the HTTP server (default 127.0.0.1:41289)\n"
      "lumaglot --native-messaging                        the native-messaging host, started by the browser\n"
      "lumaglot --test TEXT [FROM [TO]] [--strategy S]    translate one text, print the JSON, exit\n"
      "lumaglot --selftest                                check the HTTP limits, origin rule and token check\n"
      "lumaglot --help | --version                        this text | the version\n";
  return text;
}

std::string versionText() { return std::string("lumaglot ") + LUMAGLOT_VERSION + "\n"; }

void exitProcess(int status) {
  // std::quick_exit destroys no stream objects, so text still buffered has to be written out
  // first.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::quick_exit(status);
}

}  // namespace lumaglot
