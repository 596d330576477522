// The run-time configuration: built once from the arguments and the
// environment, then copied by value to every run mode. Never changed after it
// is handed out, so any thread may read its own copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumaglot {

// The value of QUORVANE_BRIDGE_TOKEN, or empty when it is unset; read anew on
// every call. Config::parse takes its default token from here; a Config made
// by hand reads no environment.
std::string tokenFromEnvironment();

inline constexpr std::size_t DEFAULT_MAX_CONNECTIONS = 512;
inline constexpr std::size_t MOST_MAX_CONNECTIONS = 65536;

// LUMAGLOT_MAX_CONNECTIONS as the variable holds it, empty when unset: how
// many HTTP connections may be open at once (1 to MOST_MAX_CONNECTIONS).
// Throws std::invalid_argument, with one line that names the variable, on
// any other value than a plain decimal number in range. Read once by the
// entry, before any run mode starts.
std::size_t parseMaxConnections(std::optional<std::string_view> value);
std::size_t maxConnectionsFromEnvironment();

struct Config {
  std::string host = "127.0.0.1";
  std::uint16_t port = 41289;
  std::string token;  // empty: no token required
  std::optional<std::string> testText;
  std::string testFrom = "auto";
  std::string testTo = "ko";
  std::string testStrategy = "highFidelity";
  bool selftest = false;
  std::size_t maxConnections = DEFAULT_MAX_CONNECTIONS;  // not an argument: from the environment

  // The server listens on loopback only (and then checks Host); any other
  // host text means all IPv4 interfaces.
  bool loopbackOnly() const;

  // arguments[0] is the program path and is never looked at. Never fails:
  // unknown arguments, missing values and unusable ports are passed over.
  static Config parse(const std::vector<std::string>& arguments);
};

}  // namespace lumaglot
