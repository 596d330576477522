#include "wire/payloads.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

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

enum class MemberKind { text, textList, boolean };

struct MemberRule {
  std::string_view name;
  MemberKind kind;
  bool required = false;
};

// What the last occurrence of a member gave: nothing (absent or null), a
// value, or the failure of a wrongly typed one.
struct MemberValue {
  bool present = false;
  std::string text{};
  std::vector<std::string> texts{};
  bool flag = false;
  std::size_t elements = 0;  // of a list
  std::optional<std::string> failure{};
};

std::string wrongType(std::string_view name, std::string_view expected, std::string_view typeName) {
  return "member " + quoted(name) + " must be " + std::string(expected) + ", not " + std::string(typeName);
}

std::string_view expectedValue(MemberKind kind) {
  switch (kind) {
    case MemberKind::text:
      return "a string";
    case MemberKind::textList:
      return "an array of strings";
    case MemberKind::boolean:
      return "true or false";
  }
  return {};
}

// The callbacks of the library's event reader. It looks at member names and
// values only one level inside the body's object, and at list elements one
// level further; everything else (an ignored member, an array as the body,
// the rest of a list after a bad element) is only checked as JSON and costs
// no memory however wide it is. A nesting deeper than MAX_JSON_DEPTH stops
// it at once; any other failure is decided in table order at the end, as if
// the whole text had been read first. A reader that does not keep values
// counts list elements, so that one that does can reserve exactly.
class RecordReader {
 public:
  using Binary = json::binary_t;

  RecordReader(std::span<const MemberRule> rules, const std::vector<MemberValue>* counted)
      : rules(rules), values(rules.size()), counted(counted) {}

  bool null() { return scalar("null", nullptr, nullptr); }
  bool boolean(bool value) { return scalar("boolean", nullptr, &value); }
  bool number_integer(json::number_integer_t) { return scalar("number", nullptr, nullptr); }
  bool number_unsigned(json::number_unsigned_t) { return scalar("number", nullptr, nullptr); }
  bool number_float(json::number_float_t, const std::string&) { return scalar("number", nullptr, nullptr); }
  bool string(std::string& value) { return scalar("string", &value, nullptr); }
  bool binary(Binary&) { return scalar("binary", nullptr, nullptr); }
  bool start_object(std::size_t) { return open("object"); }
  bool start_array(std::size_t) { return open("array"); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(std::string& name) {
    if (depth != 1) return true;
    active = NONE;
    for (std::size_t i = 0; i < rules.size(); ++i) {
      if (rules[i].name == name) active = i;
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) {
    bodyFailure = "the body is not valid JSON: " + withoutLibraryTag(error.what());
    return false;
  }

  // Throws the failure that decides, else hands the member values over.
  std::vector<MemberValue> finish() {
    if (bodyFailure) decodeFailure(*bodyFailure);
    if (topType != "object") decodeFailure("the body must be a JSON object, not " + std::string(topType));
    for (std::size_t i = 0; i < rules.size(); ++i) {
      if (values[i].failure) decodeFailure(*values[i].failure);
      if (rules[i].required && !values[i].present) {
        decodeFailure("member " + quoted(rules[i].name) + " is required and must be " +
                      std::string(expectedValue(rules[i].kind)));
      }
    }
    return std::move(values);
  }

 private:
  static constexpr std::size_t NONE = static_cast<std::size_t>(-1);

  bool scalar(std::string_view typeName, std::string* text, const bool* flag) {
    if (depth == 0) {
      topType = typeName;
    } else if (depth == 1 && topType == "object" && active != NONE) {
      assign(typeName, text, flag);
    } else if (depth == 2 && inList) {
      if (text) {
        ++values[active].elements;
        if (counted) values[active].texts.push_back(*text);
      } else {
        failElement(typeName);
      }
    }
    return true;
  }

  bool open(std::string_view typeName) {
    if (++depth > MAX_JSON_DEPTH) {
      bodyFailure = "the body nests deeper than " + std::to_string(MAX_JSON_DEPTH) + " levels";
      return false;
    }
    if (depth == 1) {
      topType = typeName;
    } else if (depth == 2 && topType == "object" && active != NONE) {
      if (typeName == "array" && rules[active].kind == MemberKind::textList) {
        values[active] = MemberValue{.present = true};
        if (counted) values[active].texts.reserve((*counted)[active].elements);
        inList = true;
      } else {
        fail(typeName);
      }
    } else if (depth == 3 && inList) {
      failElement(typeName);
    }
    return true;
  }

  bool close() {
    if (depth == 2) inList = false;
    --depth;
    return true;
  }

  void assign(std::string_view typeName, std::string* text, const bool* flag) {
    MemberValue& value = values[active];
    if (typeName == "null") {
      value = MemberValue{};
    } else if (text && rules[active].kind == MemberKind::text) {
      value = MemberValue{.present = true};
      if (counted) value.text = *text;
    } else if (flag && rules[active].kind == MemberKind::boolean) {
      value = MemberValue{.present = true, .flag = *flag};
    } else {
      fail(typeName);
    }
  }

  void fail(std::string_view typeName) {
    values[active] =
        MemberValue{.failure = wrongType(rules[active].name, expectedValue(rules[active].kind), typeName)};
  }

  // A bad element fails the whole list: what was read of it goes, and the
  // rest of the list is only checked.
  void failElement(std::string_view typeName) {
    const std::size_t index = values[active].elements;
    values[active] = MemberValue{.failure = "element " + std::to_string(index) + " of member " +
                                            quoted(rules[active].name) + " must be a string, not " +
                                            std::string(typeName)};
    inList = false;
  }

  std::span<const MemberRule> rules;
  std::vector<MemberValue> values;  // one per rule
  std::size_t depth = 0;
  std::string_view topType;  // empty until the first value
  std::size_t active = NONE;  // the rule of the member being read
  bool inList = false;        // reading the elements of a list member
  std::optional<std::string> bodyFailure;
  const std::vector<MemberValue>* counted;  // null: keep no values
};

std::vector<MemberValue> readPass(std::string_view body, std::span<const MemberRule> rules,
                                  const std::vector<MemberValue>* counted) {
  RecordReader reader(rules, counted);
  json::sax_parse(body.data(), body.data() + body.size(), &reader);
  return reader.finish();
}

// Twice: the first pass decides and keeps nothing, so a body that fails
// builds nothing; the second keeps the values of one that reads, in lists
// of their final size.
std::vector<MemberValue> readMembers(std::string_view body, std::span<const MemberRule> rules) {
  const std::vector<MemberValue> counted = readPass(body, rules, nullptr);
  return readPass(body, rules, &counted);
}

std::optional<std::string> optionalText(MemberValue& value) {
  if (!value.present) return std::nullopt;
  return std::move(value.text);
}

std::optional<std::vector<std::string>> optionalTextList(MemberValue& value) {
  if (!value.present) return std::nullopt;
  return std::move(value.texts);
}

std::optional<bool> optionalBoolean(const MemberValue& value) {
  if (!value.present) return std::nullopt;
  return value.flag;
}

// The texts' format: any other value is refused here, so that no layer
// below sees one. It is the last member of both tables, so every other
// member has already read.
std::optional<std::string> optionalFormat(MemberValue& value) {
  std::optional<std::string> format = optionalText(value);
  if (format && *format != "text" && *format != "html") {
    std::string message = "member \"format\" must be \"text\" or \"html\", not ";
    message += lumaglot::quoted(*format);
    decodeFailure(message);
  }
  return format;
}

// The records' tables, in field order: the first member that fails decides.
constexpr MemberRule TRANSLATE_REQUEST_MEMBERS[] = {
    {"texts", MemberKind::textList, true},
    {"from", MemberKind::text},
    {"to", MemberKind::text, true},
    {"strategy", MemberKind::text},
    {"format", MemberKind::text},
};

constexpr MemberRule NATIVE_REQUEST_MEMBERS[] = {
    {"action", MemberKind::text},   {"texts", MemberKind::textList}, {"from", MemberKind::text},
    {"to", MemberKind::text},       {"strategy", MemberKind::text},  {"oneShot", MemberKind::boolean},
    {"format", MemberKind::text},
};

std::string write(const ordered_json& value) {
  try {
    return value.dump();
  } catch (const json::exception& e) {
    throw EncodeError(
        oneLine("the reply cannot be written as JSON: " + withoutLibraryTag(e.what()), MAX_DESCRIPTION_BYTES));
  }
}

}  // namespace

TranslateRequestPayload decodeTranslateRequest(std::string_view body) {
  std::vector<MemberValue> values = readMembers(body, TRANSLATE_REQUEST_MEMBERS);
  TranslateRequestPayload payload;
  payload.texts = std::move(values[0].texts);
  payload.from = optionalText(values[1]);
  payload.to = std::move(values[2].text);
  payload.strategy = optionalText(values[3]);
  payload.format = optionalFormat(values[4]);
  return payload;
}

NativeRequest decodeNativeRequest(std::string_view body) {
  std::vector<MemberValue> values = readMembers(body, NATIVE_REQUEST_MEMBERS);
  NativeRequest request;
  request.action = optionalText(values[0]);
  request.texts = optionalTextList(values[1]);
  request.from = optionalText(values[2]);
  request.to = optionalText(values[3]);
  request.strategy = optionalText(values[4]);
  request.oneShot = optionalBoolean(values[5]);
  request.format = optionalFormat(values[6]);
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
