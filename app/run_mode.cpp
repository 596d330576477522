#include "app/run_mode.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace lumaglot {
namespace {

bool selectsNativeMessaging(const std::string& argument) {
  return argument == "--native-messaging" || argument.starts_with("chrome-extension://") ||
         argument.starts_with("moz-extension://");
}

}  // namespace

RunMode chooseRunMode(const Config& cfg, const std::vector<std::string>& arguments) {
  if (cfg.selftest) return RunMode::selftest;
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    if (selectsNativeMessaging(arguments[i])) return RunMode::nativeMessaging;
  }
  if (cfg.testText) return RunMode::testTranslation;
  return RunMode::server;
}

void exitProcess(int status) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace lumaglot
