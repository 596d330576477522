// libFuzzer target for parseHTTPRequest: besides crashes and sanitizer
// reports, it checks the invariants every answer must keep.
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <string>
#include <string_view>

#include "http/request_parser.h"

namespace {

using lumaglot::HTTPParseResult;

void check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

bool sameRequest(const lumaglot::ParsedHTTPRequest& a, const lumaglot::ParsedHTTPRequest& b) {
  return a.method == b.method && a.path == b.path && a.headers == b.headers && a.body == b.body;
}

// The value as the parser must have read it: an optional sign, then digits.
std::int64_t contentLengthOf(const std::string& value) {
  std::string_view digits = value;
  if (!digits.empty() && digits.front() == '+') {
    digits.remove_prefix(1);
  }
  std::int64_t length = -1;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), length);
  check(error == std::errc() && end == digits.data() + digits.size(), "accepted length is a number");
  return length;
}

void checkRequest(std::string_view data, const HTTPParseResult& result) {
  check(result.status == 0 && result.text.empty(), "a request carries no status");
  const std::size_t headEnd = data.find("\r\n\r\n");
  check(headEnd != std::string_view::npos, "a request has an empty line");
  check(static_cast<std::int64_t>(headEnd) <= lumaglot::MAX_HTTP_HEADER_BYTES, "head within limit");
  check(!result.request.method.empty() && !result.request.path.empty(), "method and path present");
  check(result.request.path.find(' ') == std::string::npos, "path holds no space");
  const auto length = result.request.headers.find("content-length");
  const std::int64_t expected = length == result.request.headers.end() ? 0 : contentLengthOf(length->second);
  check(expected >= 0 && expected <= lumaglot::MAX_HTTP_BODY_BYTES, "length within limit");
  check(static_cast<std::int64_t>(result.request.body.size()) == expected, "body size is the length");
  check(data.substr(headEnd + 4, result.request.body.size()) == result.request.body,
        "body follows the empty line");
}

void checkInvalid(const HTTPParseResult& result) {
  check(sameRequest(result.request, lumaglot::ParsedHTTPRequest{}), "a rejection carries no request");
  check((result.status == 400 && result.text == "Bad Request") ||
            (result.status == 413 && result.text == "Payload Too Large") ||
            (result.status == 431 && result.text == "Request Header Fields Too Large"),
        "one of the three rejections");
}

void checkIncomplete(std::string_view data, const HTTPParseResult& result) {
  check(result.status == 0 && result.text.empty(), "incomplete carries no status");
  check(sameRequest(result.request, lumaglot::ParsedHTTPRequest{}), "incomplete carries no request");
  if (data.find("\r\n\r\n") == std::string_view::npos) {
    check(static_cast<std::int64_t>(data.size()) <= lumaglot::MAX_HTTP_HEADER_BYTES,
          "waiting only within the head limit");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::string_view data(reinterpret_cast<const char*>(bytes), size);
  const HTTPParseResult result = lumaglot::parseHTTPRequest(data);
  // More bytes never change a final answer: a request ignores extra bytes, and
  // a rejection is decided by bytes that no later byte can undo.
  const std::string longer = std::string(data) + "\r\n\r\nX";
  const HTTPParseResult again = lumaglot::parseHTTPRequest(longer);
  switch (result.kind) {
    case HTTPParseResult::Kind::request:
      checkRequest(data, result);
      check(again.kind == HTTPParseResult::Kind::request && sameRequest(again.request, result.request),
            "extra bytes leave a request unchanged");
      break;
    case HTTPParseResult::Kind::invalid:
      checkInvalid(result);
      check(again.kind == HTTPParseResult::Kind::invalid && again.status == result.status,
            "extra bytes leave a rejection unchanged");
      break;
    case HTTPParseResult::Kind::incomplete:
      checkIncomplete(data, result);
      break;
  }
  return 0;
}
