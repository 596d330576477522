// libFuzzer target for the two JSON request readers, decodeTranslateRequest
// and decodeNativeRequest, fed any bytes as a body. Each gives either a record
// whose texts are valid UTF-8, that a reply can carry and that, written back
// as JSON, reads back the same; or a DecodeError whose description is one
// short line of valid UTF-8 fit for an error reply. Nothing else may escape.
// The two readers read their shared members by the same rules, so they agree.
// A body that opens more than MAX_JSON_DEPTH arrays before anything else
// fails both for its depth.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wire/payloads.h"
#include "wire/unicode_text.h"

namespace {

using lumaglot::DecodeError;
using lumaglot::NativeRequest;
using lumaglot::TranslateRequestPayload;

void check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

// A decoder's answer: the record, or the description of its DecodeError.
template <typename Record>
struct Decoded {
  std::optional<Record> record;
  std::string error;
};

template <typename Record>
Decoded<Record> decode(Record (*decoder)(std::string_view), std::string_view body) {
  try {
    return {.record = decoder(body), .error = {}};
  } catch (const DecodeError& e) {
    return {.record = std::nullopt, .error = e.what()};
  } catch (const std::exception& e) {
    std::fprintf(stderr, "escaped: %s\n", e.what());
    check(false, "a reader throws nothing but DecodeError");
  }
  return {};
}

// Descriptions quote the input they stopped at, cut after 300 bytes and
// marked with an ellipsis (3 bytes).
constexpr std::size_t MAX_DESCRIPTION_BYTES = 303;

void checkDescription(const std::string& text) {
  check(!text.empty(), "a decode error says why");
  check(text.size() <= MAX_DESCRIPTION_BYTES, "a decode error stays short");
  check(lumaglot::isValidUTF8(text), "a decode error is valid UTF-8");
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    check(byte >= 0x20 && byte != 0x7F, "a decode error holds no C0 control or DEL");
    check(!(byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F),
          "a decode error holds no C1 control");
    check(text.compare(i, 3, "\u2028") != 0 && text.compare(i, 3, "\u2029") != 0,
          "a decode error holds no line or paragraph separator");
  }
  try {
    lumaglot::encodeJSON(lumaglot::ErrorPayload{.error = text});
    lumaglot::encodeJSON(lumaglot::NativeErrorResponse{.ok = false, .error = text});
  } catch (const lumaglot::EncodeError&) {
    check(false, "a decode error can be sent as an error reply");
  }
}

// An encoder of our own, so that the round trip does not lean on the
// library the readers use. Valid UTF-8 goes through unchanged.
std::string jsonString(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20) {
      char escape[7];
      std::snprintf(escape, sizeof escape, "\\u%04x", byte);
      out += escape;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// Absent optional members are written as null, which reads as absent.
std::string jsonValue(const std::optional<std::string>& text) { return text ? jsonString(*text) : "null"; }

std::string jsonValue(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (const std::string& text : texts) {
    if (out.size() > 1) out += ',';
    out += jsonString(text);
  }
  return out + "]";
}

std::string jsonValue(const std::optional<std::vector<std::string>>& texts) {
  return texts ? jsonValue(*texts) : "null";
}

std::string jsonValue(const std::optional<bool>& flag) { return flag ? (*flag ? "true" : "false") : "null"; }

bool allValidUTF8(const std::vector<std::string>& texts) {
  for (const std::string& text : texts) {
    if (!lumaglot::isValidUTF8(text)) return false;
  }
  return true;
}

bool validOptional(const std::optional<std::string>& text) { return !text || lumaglot::isValidUTF8(*text); }

bool same(const TranslateRequestPayload& a, const TranslateRequestPayload& b) {
  return a.texts == b.texts && a.from == b.from && a.to == b.to && a.strategy == b.strategy;
}

bool same(const NativeRequest& a, const NativeRequest& b) {
  return a.action == b.action && a.texts == b.texts && a.from == b.from && a.to == b.to &&
         a.strategy == b.strategy && a.oneShot == b.oneShot;
}

// The texts of a request end up in a reply (as translations or detected
// languages), so the writer must take every one of them.
void checkReplyCanCarry(const std::vector<std::string>& texts, const std::vector<std::string>& names) {
  try {
    lumaglot::encodeJSON(lumaglot::TranslateResponsePayload{
        .translations = texts, .detected = names, .strategy = names.front(), .engine = names.back()});
  } catch (const lumaglot::EncodeError&) {
    check(false, "a reply can carry what a request read");
  }
}

void checkTranslateRequest(const TranslateRequestPayload& payload) {
  check(allValidUTF8(payload.texts) && validOptional(payload.from) && lumaglot::isValidUTF8(payload.to) &&
            validOptional(payload.strategy),
        "translate request fields are valid UTF-8");
  checkReplyCanCarry(payload.texts, {payload.from.value_or(""), payload.to, payload.strategy.value_or("")});
  const std::string written = "{\"texts\":" + jsonValue(payload.texts) + ",\"from\":" + jsonValue(payload.from) +
                              ",\"to\":" + jsonString(payload.to) + ",\"strategy\":" +
                              jsonValue(payload.strategy) + "}";
  const Decoded<TranslateRequestPayload> again = decode(&lumaglot::decodeTranslateRequest, written);
  check(again.record && same(*again.record, payload), "a translate request written back reads the same");
}

void checkNativeRequest(const NativeRequest& request) {
  check(validOptional(request.action) && allValidUTF8(request.texts.value_or(std::vector<std::string>{})) &&
            validOptional(request.from) && validOptional(request.to) && validOptional(request.strategy),
        "native request fields are valid UTF-8");
  checkReplyCanCarry(request.texts.value_or(std::vector<std::string>{}),
                     {request.action.value_or(""), request.from.value_or(""), request.to.value_or(""),
                      request.strategy.value_or("")});
  const std::string written = "{\"action\":" + jsonValue(request.action) + ",\"texts\":" +
                              jsonValue(request.texts) + ",\"from\":" + jsonValue(request.from) +
                              ",\"to\":" + jsonValue(request.to) + ",\"strategy\":" +
                              jsonValue(request.strategy) + ",\"oneShot\":" + jsonValue(request.oneShot) + "}";
  const Decoded<NativeRequest> again = decode(&lumaglot::decodeNativeRequest, written);
  check(again.record && same(*again.record, request), "a native request written back reads the same");
}

// Both read "texts", "from", "to" and "strategy" by the same rules; only the
// native reader also reads "action" and "oneShot", and only the translate
// reader requires "texts" and "to". A body that is not a JSON object fails
// both alike.
void checkAgreement(const Decoded<TranslateRequestPayload>& translate, const Decoded<NativeRequest>& native) {
  if (translate.error.starts_with("the body ") || native.error.starts_with("the body ")) {
    check(translate.error == native.error, "both readers reject a body that is no object alike");
  }
  if (translate.record) {
    const TranslateRequestPayload& payload = *translate.record;
    if (native.record) {
      check(native.record->texts == payload.texts && native.record->from == payload.from &&
                native.record->to == payload.to && native.record->strategy == payload.strategy,
            "both readers read the shared members alike");
    } else {
      check(native.error.starts_with("member \"action\"") || native.error.starts_with("member \"oneShot\""),
            "the native reader rejects a readable translate request only for its own members");
    }
  }
  if (native.record && native.record->texts && native.record->to) {
    check(translate.record.has_value(), "a native request with texts and to is a translate request");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(bytes), size);
  const Decoded<TranslateRequestPayload> translate = decode(&lumaglot::decodeTranslateRequest, body);
  const Decoded<NativeRequest> native = decode(&lumaglot::decodeNativeRequest, body);
  if (translate.record) {
    checkTranslateRequest(*translate.record);
  } else {
    checkDescription(translate.error);
  }
  if (native.record) {
    checkNativeRequest(*native.record);
  } else {
    checkDescription(native.error);
  }
  checkAgreement(translate, native);
  const std::size_t opened = body.find_first_not_of('[');
  if ((opened == std::string_view::npos ? body.size() : opened) > lumaglot::MAX_JSON_DEPTH) {
    check(translate.error.starts_with("the body nests deeper"), "a body nested deeper than the limit fails for it");
  }
  return 0;
}
