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
  return a.method == b.method && a.path == b.path && a.headers == b.headers && a.body == b.body &&
         a.authority == b.authority;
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
  check(!result.request.headers.contains("transfer-encoding"), "a request has no Transfer-Encoding");
  if (result.request.authority) {
    check(!result.request.authority->empty() && result.request.authority->find_first_of("/?") == std::string::npos,
          "an authority is a non-empty host part");
    check(result.request.path.starts_with('/'), "the path of an absolute target begins with a slash");
  }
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
            (result.status == 411 && result.text == "Length Required") ||
            (result.status == 413 && result.text == "Payload Too Large") ||
            (result.status == 431 && result.text == "Request Header Fields Too Large"),
        "one of the four rejections");
}

// Before the empty line, the head limit counts every byte but a last CR, CR
// LF or CR LF CR, which may be the start of the empty line: a head of exactly
// MAX_HTTP_HEADER_BYTES is waited for up to 16387 bytes, however it is split.
std::int64_t countedHeadBytes(std::string_view data) {
  for (const std::string_view partial : {"\r\n\r", "\r\n", "\r"}) {
    if (data.ends_with(partial)) {
      return static_cast<std::int64_t>(data.size() - partial.size());
    }
  }
  return static_cast<std::int64_t>(data.size());
}

void checkIncomplete(const HTTPParseResult& result) {
  check(result.status == 0 && result.text.empty(), "incomplete carries no status");
  check(sameRequest(result.request, lumaglot::ParsedHTTPRequest{}), "incomplete carries no request");
}

// Without an empty line the answer is decided by the head limit alone: wait
// while the counted bytes fit, and reject with 431 once they do not.
void checkWithoutEmptyLine(std::string_view data, const HTTPParseResult& result) {
  if (countedHeadBytes(data) <= lumaglot::MAX_HTTP_HEADER_BYTES) {
    check(result.kind == HTTPParseResult::Kind::incomplete,
          "without an empty line, a head within the limit (partial empty line not counted) waits");
  } else {
    check(result.kind == HTTPParseResult::Kind::invalid && result.status == 431,
          "without an empty line, a head over the limit is rejected with 431");
  }
}

// The connection parses its buffer after every read, so no cut of a request
// before its last byte may be answered: each one waits for more.
void checkPrefixesWait(std::string_view data, const lumaglot::ParsedHTTPRequest& request) {
  const std::size_t headEnd = data.find("\r\n\r\n");
  const std::size_t end = headEnd + 4 + request.body.size();
  for (const std::size_t cut : {end - 1, end - 2, end - 3, end - 4, headEnd + 1, headEnd + 2,
                                headEnd / 2}) {
    check(lumaglot::parseHTTPRequest(data.substr(0, cut)).kind == HTTPParseResult::Kind::incomplete,
          "a cut before the last byte of a request waits for more");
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
  if (data.find("\r\n\r\n") == std::string_view::npos) {
    checkWithoutEmptyLine(data, result);
  }
  switch (result.kind) {
    case HTTPParseResult::Kind::request:
      checkRequest(data, result);
      checkPrefixesWait(data, result.request);
      check(again.kind == HTTPParseResult::Kind::request && sameRequest(again.request, result.request),
            "extra bytes leave a request unchanged");
      break;
    case HTTPParseResult::Kind::invalid:
      checkInvalid(result);
      check(again.kind == HTTPParseResult::Kind::invalid && again.status == result.status,
            "extra bytes leave a rejection unchanged");
      break;
    case HTTPParseResult::Kind::incomplete:
      checkIncomplete(result);
      break;
  }
  return 0;
}
