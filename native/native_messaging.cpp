#include "native/native_messaging.h"

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <unistd.h>
#include <utility>
#include <vector>

#include "base/task_pool.h"
#include "native/native_framing.h"
#include "native/native_reply.h"
#include "service/batch_translation.h"
#include "service/health_report.h"
#include "wire/payloads.h"

namespace lumaglot {
namespace {

// No value: the message is not a readable request, and the reply saying why
// has been written. Such a message has no oneShot, so the exchange goes on.
std::optional<NativeRequest> readRequest(std::string_view message) {
  try {
    return decodeNativeRequest(message);
  } catch (const std::exception& failure) {
    writeNativeMessage(encodeNativeReply(NativeErrorResponse{.ok = false, .error = failure.what()}));
    return std::nullopt;
  }
}

// Translation and health run on the pool; this coroutine stays on the main
// thread, where the blocking reads of standard input happen. Every failure,
// even one that collectHealth should never raise, becomes an error reply.
asio::awaitable<std::string> answer(NativeRequest request, Config cfg) {
  try {
    if (request.action.value_or("translate") == "health") {
      const HealthResponsePayload health =
          co_await asio::co_spawn(taskPool(), collectHealth(std::move(cfg)), asio::use_awaitable);
      co_return encodeNativeReply(health);
    }
    const TranslateResponsePayload result = co_await asio::co_spawn(
        taskPool(),
        appleTranslateBatch(std::move(request.texts).value_or(std::vector<std::string>{}),
                            std::move(request.from).value_or("auto"),
                            std::move(request.to).value_or("ko"),
                            std::move(request.strategy).value_or("highFidelity"),
                            std::move(request.format).value_or("text")),
        asio::use_awaitable);
    co_return encodeNativeReply(result);
  } catch (const std::exception& failure) {
    co_return encodeNativeReply(NativeErrorResponse{.ok = false, .error = failure.what()});
  }
}

}  // namespace

// The token of cfg is never consulted: the browser has already checked which
// extension may start this host.
asio::awaitable<void> runNativeMessaging(Config cfg) {
  for (;;) {
    // No message: the input ended, failed or announced an unusable length,
    // and the exchange with the browser is over.
    const std::optional<std::string> message = readNativeMessage(STDIN_FILENO);
    if (!message) co_return;
    std::optional<NativeRequest> request = readRequest(*message);
    if (!request) continue;
    const bool oneShot = request->oneShot.value_or(false);
    writeNativeMessage(co_await answer(std::move(*request), cfg));
    if (oneShot) co_return;
  }
}

}  // namespace lumaglot
