// Reads a decimal integer written as text (a Content-Length value, a port).
// Pure function: any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace lumaglot {

// An optional single sign, then one or more ASCII digits and nothing else,
// within the signed 64-bit range; no value otherwise.
std::optional<std::int64_t> parseDecimalInt64(std::string_view text);

}  // namespace lumaglot
