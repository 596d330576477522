// The one translation entry of the system, used by the HTTP router, the
// native-messaging loop and the test translation. Each call owns its working
// state; only the shared SessionCache is shared between calls.
#pragma once

#include <asio/awaitable.hpp>
#include <string>
#include <vector>

#include "wire/payloads.h"

namespace lumaglot {

// Normalises the codes and chooses each text's source (lang/), then translates
// each group of one source through its session (sessions/) and places every
// translation at its text. Texts whose source is the target, and texts
// without a letter, come back as they are. Throws BridgeError (pair unusable) or the engine's error (translation
// failed, or a session that answered a wrong number of texts).
// With format "html" each text is an HTML fragment: detection reads its text,
// and each translation holds exactly its fragment's tags; a malformed
// fragment fails the batch (std::invalid_argument) before any other work.
asio::awaitable<TranslateResponsePayload> appleTranslateBatch(std::vector<std::string> texts,
                                                              std::string from, std::string to,
                                                              std::string strategyName,
                                                              std::string format = "text");

}  // namespace lumaglot
