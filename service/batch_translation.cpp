#include "service/batch_translation.h"
#include <stdexcept>
// scaffold: the real unit replaces this file
namespace lumaglot {
asio::awaitable<TranslateResponsePayload> appleTranslateBatch(std::vector<std::string>, std::string, std::string, std::string) {
  throw std::logic_error("scaffold");
  co_return TranslateResponsePayload{};
}
}
