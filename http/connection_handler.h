// One accepted TCP connection from acceptance to close: one request, one
// response, no keep-alive. The handler runs as a coroutine on the executor of
// its socket, which must be the serial queue "lumaglot"; buffer, responded and
// timeoutWork are touched only there and need no lock. Routing runs on the
// task pool, which also starts the send; the queue leaves the connection alone
// meanwhile and takes it back once the response is out. The handler keeps
// itself alive through its pending operations; the idle timer holds it only
// weakly.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/config.h"
#include "http/connection_budget.h"
#include "http/request_parser.h"
#include "http/router.h"

namespace lumaglot {

// A still incomplete buffer larger than this is given up without an answer.
inline constexpr std::size_t MAX_HTTP_BUFFER_BYTES =
    static_cast<std::size_t>(MAX_HTTP_HEADER_BYTES + MAX_HTTP_BODY_BYTES);
// The most one delivery appends to the buffer.
inline constexpr std::size_t MAX_HTTP_DELIVERY_BYTES = 1048576;

using HTTPRequestRouter = std::function<asio::awaitable<std::string>(ParsedHTTPRequest, Config)>;

// The product's values by default; tests shorten the deadline or stand in for
// the router.
struct ConnectionSettings {
  // From acceptance to a complete (or rejected) request; never extended.
  std::chrono::steady_clock::duration idleTimeout =
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::duration<double>(HTTP_IDLE_TIMEOUT_SECS));
  HTTPRequestRouter route = handleHTTP;
};

class ConnectionHandler : public std::enable_shared_from_this<ConnectionHandler> {
 public:
  // The ticket bounds what the connection may buffer; it goes with the handler.
  ConnectionHandler(asio::ip::tcp::socket conn, Config cfg, ConnectionSettings settings = {},
                    ConnectionTicket ticket = {});
  ConnectionHandler(const ConnectionHandler&) = delete;
  ConnectionHandler& operator=(const ConnectionHandler&) = delete;

  // Arms the idle timer and starts serving. Call once, on the serial queue,
  // on a handler owned by a shared_ptr.
  void start();

 private:
  struct Delivery {
    bool endOfStream = false;
    bool overBudget = false;  // nothing read: the room was not granted
    asio::error_code error{};
  };

  asio::awaitable<void> serve();
  asio::awaitable<void> reject(int status, std::string text);
  asio::awaitable<Delivery> receiveNext();
  asio::awaitable<void> routeAndSend(ParsedHTTPRequest request);
  void sendFromTask(std::string bytes);
  asio::awaitable<void> respond(std::string bytes, bool mayStillSend);
  asio::awaitable<void> closeAfterResponse();
  asio::awaitable<void> drainThenClose();
  void onIdleTimeout();
  void finish();

  asio::ip::tcp::socket conn;
  Config cfg;
  std::string buffer;
  bool responded = false;
  std::optional<asio::steady_timer> timeoutWork;
  ConnectionSettings settings;
  ConnectionTicket ticket;
};

}  // namespace lumaglot
