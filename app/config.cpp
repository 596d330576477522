#include "app/config.h"

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

namespace lumaglot {
namespace {

constexpr std::uint32_t MAX_PORT = 65535;

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// Decimal with an optional sign; "-" only with a value of zero.
std::optional<std::uint16_t> parsePort(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > MAX_PORT) return std::nullopt;
  }
  if (negative && value != 0) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace

std::string tokenFromEnvironment() {
  const char* value = std::getenv("QUORVANE_BRIDGE_TOKEN");
  return value ? std::string(value) : std::string();
}

Config Config::parse(const std::vector<std::string>& arguments) {
  Config cfg;
  const std::size_t count = arguments.size();
  // An option takes its value by moving i onto it; the loop's ++i passes it.
  const auto hasNext = [&](std::size_t i) { return i + 1 < count; };
  for (std::size_t i = 1; i < count; ++i) {
    const std::string& argument = arguments[i];
    if (argument == "--host") {
      if (hasNext(i)) cfg.host = arguments[++i];
    } else if (argument == "--port") {
      // An unusable value is not taken: it is examined as an option next.
      if (hasNext(i)) {
        if (const auto port = parsePort(arguments[i + 1])) {
          cfg.port = *port;
          ++i;
        }
      }
    } else if (argument == "--token") {
      if (hasNext(i)) cfg.token = arguments[++i];
    } else if (argument == "--strategy") {
      if (hasNext(i)) cfg.testStrategy = arguments[++i];
    } else if (argument == "--selftest") {
      cfg.selftest = true;
    } else if (argument == "--test") {
      // The text is taken whatever it looks like; the languages only while
      // they do not look like options.
      if (!hasNext(i)) continue;
      cfg.testText = arguments[++i];
      if (!hasNext(i) || startsWith(arguments[i + 1], "--")) continue;
      cfg.testFrom = arguments[++i];
      if (!hasNext(i) || startsWith(arguments[i + 1], "--")) continue;
      cfg.testTo = arguments[++i];
    }
  }
  return cfg;
}

}  // namespace lumaglot
