// The JSON text of each native reply record. Pure; any thread.
#pragma once

#include <string>

#include "wire/payloads.h"

namespace lumaglot {

// A record that cannot be encoded (for example a text that is not valid
// UTF-8) is answered by a NativeErrorResponse saying so: a browser never times
// out a host, so a request left unanswered would hang its caller for good.
std::string encodeNativeReply(const TranslateResponsePayload& reply);
std::string encodeNativeReply(const HealthResponsePayload& reply);
std::string encodeNativeReply(const NativeErrorResponse& reply);

}  // namespace lumaglot
