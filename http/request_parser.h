// Turns the bytes a connection has received so far into a complete request,
// a request for more bytes, or a rejection. Pure: no state between calls.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace lumaglot {

inline constexpr std::int64_t MAX_HTTP_HEADER_BYTES = 16384;
inline constexpr std::int64_t MAX_HTTP_BODY_BYTES = 4194304;
inline constexpr double HTTP_IDLE_TIMEOUT_SECS = 15.0;

struct ParsedHTTPRequest {
  std::string method;  // upper case
  std::string path;    // as sent, query string included
  std::map<std::string, std::string> headers;  // lower-case trimmed names
  std::string body;
  // Of an absolute-form target (http://host:port/path): the host and port as
  // sent; path is then the rest, "/" when there is none.
  std::optional<std::string> authority = std::nullopt;
};

struct HTTPParseResult {
  enum class Kind { request, incomplete, invalid };
  Kind kind = Kind::incomplete;
  ParsedHTTPRequest request;  // for request
  int status = 0;             // for invalid
  std::string text;           // for invalid: the reason text
};

// Framing beyond Content-Length is refused: a Transfer-Encoding header gives
// 411, Content-Length headers that differ give 400.
HTTPParseResult parseHTTPRequest(std::string_view data);

}  // namespace lumaglot
