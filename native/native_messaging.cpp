#include "native/native_messaging.h"
// scaffold: the real unit replaces this file
namespace lumaglot {
asio::awaitable<void> runNativeMessaging(Config) { co_return; }
}
