// The run-time configuration: built once from the arguments and the
// environment, then copied by value to every run mode. Never changed after it
// is handed out, so any thread may read its own copy.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lumaglot {

// The value of QUORVANE_BRIDGE_TOKEN, or empty when it is unset; read anew on
// every call. Config::parse takes its default token from here; a Config made
// by hand reads no environment.
std::string tokenFromEnvironment();

struct Config {
  std::string host = "127.0.0.1";
  std::uint16_t port = 41289;
  std::string token;  // empty: no token required
  std::optional<std::string> testText;
  std::string testFrom = "auto";
  std::string testTo = "ko";
  std::string testStrategy = "highFidelity";
  bool selftest = false;

  // arguments[0] is the program path and is never looked at. Never fails:
  // unknown arguments, missing values and unusable ports are passed over.
  static Config parse(const std::vector<std::string>& arguments);
};

}  // namespace lumaglot
