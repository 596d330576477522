#include "wire/payloads.h"
// scaffold: the real unit replaces this file
namespace lumaglot {
std::string encodeJSON(const TranslateResponsePayload&) { throw EncodeError("scaffold"); }
}
