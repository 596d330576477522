#include "base/config.h"

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "wire/decimal_text.h"
#include "wire/unicode_text.h"

namespace lumaglot {
namespace {

constexpr std::int64_t MAX_PORT = 65535;

// Decimal with an optional sign; "-" only with a value of zero.
std::optional<std::uint16_t> parsePort(std::string_view text) {
  const std::optional<std::int64_t> value = parseDecimalInt64(text);
  if (!value || *value < 0 || *value > MAX_PORT) return std::nullopt;
  return static_cast<std::uint16_t>(*value);
}

}  // namespace

std::size_t parseMaxConnections(std::optional<std::string_view> value) {
  if (!value) return DEFAULT_MAX_CONNECTIONS;
  // Digits only: no sign, no blanks, no empty text.
  const bool digits =
      !value->empty() && value->size() <= 12 && value->find_first_not_of("0123456789") == std::string_view::npos;
  const std::optional<std::int64_t> number = digits ? parseDecimalInt64(*value) : std::nullopt;
  if (!number || *number < 1 || *number > static_cast<std::int64_t>(MOST_MAX_CONNECTIONS)) {
    throw std::invalid_argument(oneLine("LUMAGLOT_MAX_CONNECTIONS must be a whole number from 1 to " +
                                            std::to_string(MOST_MAX_CONNECTIONS) + ", not \"" + std::string(*value) +
                                            "\".",
                                        200));
  }
  return static_cast<std::size_t>(*number);
}

std::size_t maxConnectionsFromEnvironment() {
  const char* value = std::getenv("LUMAGLOT_MAX_CONNECTIONS");
  return parseMaxConnections(value ? std::optional<std::string_view>(value) : std::nullopt);
}

bool Config::loopbackOnly() const { return host == "127.0.0.1" || host == "localhost"; }

std::string tokenFromEnvironment() {
  const char* value = std::getenv("QUORVANE_BRIDGE_TOKEN");
  return value ? std::string(value) : std::string();
}

Config Config::parse(const std::vector<std::string>& arguments) {
  Config cfg;
  cfg.token = tokenFromEnvironment();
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
      if (!hasNext(i) || arguments[i + 1].starts_with("--")) continue;
      cfg.testFrom = arguments[++i];
      if (!hasNext(i) || arguments[i + 1].starts_with("--")) continue;
      cfg.testTo = arguments[++i];
    }
  }
  return cfg;
}

}  // namespace lumaglot
