// Every byte the HTTP interface sends is produced here, and the rule that
// tells extension origins from all others. Pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "wire/payloads.h"

namespace lumaglot {

inline constexpr std::string_view JSON_CONTENT_TYPE = "application/json; charset=utf-8";

std::string buildHTTPResponse(int status, std::string_view statusText,
                              std::optional<std::string_view> body,
                              const std::optional<std::string>& allowedOrigin,
                              std::string_view contentType = JSON_CONTENT_TYPE);

// The body is "{}" when encoding fails.
template <typename Payload>
std::string jsonResponse(int status, std::string_view statusText, const Payload& value,
                         const std::optional<std::string>& allowedOrigin) {
  std::string body;
  try {
    body = encodeJSON(value);
  } catch (const EncodeError&) {
    body = "{}";
  }
  return buildHTTPResponse(status, statusText, body, allowedOrigin, JSON_CONTENT_TYPE);
}

// The trimmed origin when it is an extension origin safe to echo; else nothing.
std::optional<std::string> allowedCorsOrigin(const std::optional<std::string>& origin);

}  // namespace lumaglot
