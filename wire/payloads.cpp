#include "wire/payloads.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <utility>

#include "wire/unicode_text.h"

namespace lumaglot {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Parser messages quote the input they stopped at; a long quote helps nobody.
constexpr std::size_t MAX_DESCRIPTION_BYTES = 300;

// Drops the library's "[json.exception.parse_error.101] " tag.
std::string withoutLibraryTag(std::string message) {
  if (message.rfind("[json.exception.", 0) == 0) {
    const std::size_t end = message.find("] ");
    if (end != std::string::npos) message.erase(0, end + 2);
  }
  return message;
}

[[noreturn]] void decodeFailure(const std::string& description) { throw DecodeError(oneLine(description, MAX_DESCRIPTION_BYTES)); }

// Built by appending: g++ 12 at -O2 and above reports "\"" + std::string a
// false -Wrestrict overlap inside the inlined operator+.
std::string quoted(std::string_view name) {
  std::string text;
  text.reserve(name.size() + 2);
  text += '"';
  text += name;
  text += '"';
  return text;
}

json parseObject(std::string_view body) {
  json value;
  try {
    value = json::parse(body.data(), body.data() + body.size());
  } catch (const json::exception& e) {
    decodeFailure("the body is not valid JSON: " + withoutLibraryTag(e.what()));
  }
  if (!value.is_object()) {
    decodeFailure(std::string("the body must be a JSON object, not ") + value.type_name());
  }
  return value;
}

// Absent and null both give nothing; the caller decides whether that fails.
const json* member(const json& object, std::string_view name) {
  const auto found = object.find(name);
  if (found == object.end() || found->is_null()) return nullptr;
  return &*found;
}

[[noreturn]] void wrongType(std::string_view name, std::string_view expected, const json& value) {
  decodeFailure("member " + quoted(name) + " must be " + std::string(expected) + ", not " +
                value.type_name());
}

std::optional<std::string> optionalText(const json& object, std::string_view name) {
  const json* value = member(object, name);
  if (!value) return std::nullopt;
  if (!value->is_string()) wrongType(name, "a string", *value);
  return value->get<std::string>();
}

std::string requiredText(const json& object, std::string_view name) {
  std::optional<std::string> value = optionalText(object, name);
  if (!value) decodeFailure("member " + quoted(name) + " is required and must be a string");
  return std::move(*value);
}

std::optional<std::vector<std::string>> optionalTextList(const json& object, std::string_view name) {
  const json* value = member(object, name);
  if (!value) return std::nullopt;
  if (!value->is_array()) wrongType(name, "an array of strings", *value);
  std::vector<std::string> texts;
  texts.reserve(value->size());
  for (const json& element : *value) {
    if (!element.is_string()) {
      decodeFailure("element " + std::to_string(texts.size()) + " of member " + quoted(name) +
                    " must be a string, not " + element.type_name());
    }
    texts.push_back(element.get<std::string>());
  }
  return texts;
}

std::vector<std::string> requiredTextList(const json& object, std::string_view name) {
  std::optional<std::vector<std::string>> value = optionalTextList(object, name);
  if (!value) decodeFailure("member " + quoted(name) + " is required and must be an array of strings");
  return std::move(*value);
}

std::optional<bool> optionalBoolean(const json& object, std::string_view name) {
  const json* value = member(object, name);
  if (!value) return std::nullopt;
  if (!value->is_boolean()) wrongType(name, "true or false", *value);
  return value->get<bool>();
}

// The texts' format: any other value is refused here, so that no layer
// below sees one.
std::optional<std::string> optionalFormat(const json& object) {
  std::optional<std::string> format = optionalText(object, "format");
  if (format && *format != "text" && *format != "html") {
    std::string message = "member \"format\" must be \"text\" or \"html\", not ";
    message += lumaglot::quoted(*format);
    decodeFailure(message);
  }
  return format;
}

std::string write(const ordered_json& value) {
  try {
    return value.dump();
  } catch (const json::exception& e) {
    throw EncodeError(
        oneLine("the reply cannot be written as JSON: " + withoutLibraryTag(e.what()), MAX_DESCRIPTION_BYTES));
  }
}

}  // namespace

// Members are read in field order, so the first one that fails decides.
TranslateRequestPayload decodeTranslateRequest(std::string_view body) {
  const json object = parseObject(body);
  TranslateRequestPayload payload;
  payload.texts = requiredTextList(object, "texts");
  payload.from = optionalText(object, "from");
  payload.to = requiredText(object, "to");
  payload.strategy = optionalText(object, "strategy");
  payload.format = optionalFormat(object);
  return payload;
}

NativeRequest decodeNativeRequest(std::string_view body) {
  const json object = parseObject(body);
  NativeRequest request;
  request.action = optionalText(object, "action");
  request.texts = optionalTextList(object, "texts");
  request.from = optionalText(object, "from");
  request.to = optionalText(object, "to");
  request.strategy = optionalText(object, "strategy");
  request.oneShot = optionalBoolean(object, "oneShot");
  request.format = optionalFormat(object);
  return request;
}

std::string encodeJSON(const TranslateResponsePayload& value) {
  ordered_json out = ordered_json::object();
  out["translations"] = value.translations;
  out["detected"] = value.detected;
  out["strategy"] = value.strategy;
  out["engine"] = value.engine;
  return write(out);
}

std::string encodeJSON(const HealthResponsePayload& value) {
  ordered_json out = ordered_json::object();
  out["ok"] = value.ok;
  out["engine"] = value.engine;
  out["host"] = value.host;
  out["port"] = value.port;
  out["authRequired"] = value.authRequired;
  out["strategies"] = value.strategies;
  out["supportedCount"] = value.supportedCount;
  out["installedPairs"] = value.installedPairs;
  return write(out);
}

std::string encodeJSON(const ErrorPayload& value) {
  ordered_json out = ordered_json::object();
  out["error"] = value.error;
  return write(out);
}

std::string encodeJSON(const NativeErrorResponse& value) {
  ordered_json out = ordered_json::object();
  out["ok"] = value.ok;
  out["error"] = value.error;
  return write(out);
}

}  // namespace lumaglot
