/*
 * Turns a reply record into JSON and, when encoding throws, falls back in two steps: first an
 * error record carrying the exception's text, then a fixed literal, so that a std::exception from
 * the encoder never reaches the caller.
 */
#include "native/native_reply.h"

#include <exception>

namespace lumaglot {
namespace {

// Valid JSON whatever went wrong, even when the failure's own text cannot be
// encoded.
std::string encodingFailure(const std::exception& failure) {
  try {
    return encodeJSON(NativeErrorResponse{
        .ok = false, .error = std::string("reply could not be encoded: ") + failure.what()});
  } catch (const std::exception&) {
    // Written out by hand because the encoder has by now failed twice, on the reply and on the
    // error about it.
    return R"({"ok":false,"error":"reply could not be encoded"})";
  }
}

template <typename Reply>
std::string encodeOrExplain(const Reply& reply) {
  try {
    return encodeJSON(reply);
  } catch (const std::exception& failure) {
    return encodingFailure(failure);
  }
}

}  // namespace

std::string encodeNativeReply(const TranslateResponsePayload& reply) {
  return encodeOrExplain(reply);
}

std::string encodeNativeReply(const HealthResponsePayload& reply) { return encodeOrExplain(reply); }

std::string encodeNativeReply(const NativeErrorResponse& reply) { return encodeOrExplain(reply); }

}  // namespace lumaglot
