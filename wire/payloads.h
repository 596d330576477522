// The JSON bodies exchanged with clients over HTTP and native messaging.
// Field names are the JSON member names; never rename one. Request records are
// only read, reply records only written. Plain values, safe on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace lumaglot {

struct TranslateRequestPayload {
  std::vector<std::string> texts;
  std::optional<std::string> from;
  std::string to;
  std::optional<std::string> strategy;
  std::optional<std::string> format = std::nullopt;  // "text" or "html" when present
};

struct NativeRequest {
  std::optional<std::string> action;
  std::optional<std::vector<std::string>> texts;
  std::optional<std::string> from;
  std::optional<std::string> to;
  std::optional<std::string> strategy;
  std::optional<bool> oneShot;
  std::optional<std::string> format = std::nullopt;  // "text" or "html" when present
};

struct TranslateResponsePayload {
  std::vector<std::string> translations;
  std::vector<std::string> detected;
  std::string strategy;
  std::string engine;
};

struct HealthResponsePayload {
  bool ok = true;
  std::string engine;
  std::string host;
  std::uint16_t port = 0;
  bool authRequired = false;
  std::vector<std::string> strategies;
  std::int64_t supportedCount = 0;
  std::vector<std::string> installedPairs;
};

struct ErrorPayload {
  std::string error;
};

struct NativeErrorResponse {
  bool ok = false;
  std::string error;
};

// what() is one line of valid UTF-8, whatever the input was.
class DecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class EncodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The deepest nesting a request body may have; a record needs two levels
// (the body's object and a list of texts).
inline constexpr std::size_t MAX_JSON_DEPTH = 64;

// Strict readers: throw DecodeError. They keep only the record's own members
// while reading, so a body costs a few times its size at most, however deep
// or wide it is; a nesting deeper than MAX_JSON_DEPTH fails as soon as it is
// read.
TranslateRequestPayload decodeTranslateRequest(std::string_view body);
NativeRequest decodeNativeRequest(std::string_view body);

// Compact writers, members in field order: throw EncodeError (for example
// when a text is not valid UTF-8).
std::string encodeJSON(const TranslateResponsePayload& value);
std::string encodeJSON(const HealthResponsePayload& value);
std::string encodeJSON(const ErrorPayload& value);
std::string encodeJSON(const NativeErrorResponse& value);

}  // namespace lumaglot
