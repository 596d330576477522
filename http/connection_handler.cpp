#include "http/connection_handler.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "base/task_pool.h"
#include "http/response.h"
#include "wire/payloads.h"

namespace lumaglot {
namespace {

// The first delivery's room in the buffer; later ones grow with the buffer,
// so a large body takes few reads and a small request little memory.
constexpr std::size_t MIN_READ_BYTES = 4096;

// After the response, a peer that may still be sending gets this long to
// close its side. Closing while its bytes are unread would reset the
// connection, and a reset can destroy the response before the peer has read
// it (a client still sending the body of a rejected request, or a second
// request).
constexpr std::chrono::seconds LINGER_AFTER_RESPONSE{2};

}  // namespace

ConnectionHandler::ConnectionHandler(asio::ip::tcp::socket conn, Config cfg,
                                     ConnectionSettings settings, ConnectionTicket ticket)
    : conn(std::move(conn)), cfg(std::move(cfg)), settings(std::move(settings)), ticket(std::move(ticket)) {}

void ConnectionHandler::start() {
  timeoutWork.emplace(conn.get_executor(), settings.idleTimeout);
  timeoutWork->async_wait([weak = weak_from_this()](const asio::error_code& ec) {
    if (ec) return;
    if (const auto self = weak.lock()) self->onIdleTimeout();
  });
  asio::co_spawn(conn.get_executor(), [self = shared_from_this()] { return self->serve(); },
                 asio::detached);
}

asio::awaitable<void> ConnectionHandler::serve() {
  for (;;) {
    const Delivery delivery = co_await receiveNext();
    if (responded) co_return;  // the deadline closed the connection meanwhile
    if (delivery.overBudget) {
      co_await reject(503, "Service Unavailable");
      co_return;
    }
    HTTPParseResult result = parseHTTPRequest(buffer);
    switch (result.kind) {
      case HTTPParseResult::Kind::invalid:
        co_await reject(result.status, std::move(result.text));
        co_return;
      case HTTPParseResult::Kind::request: {
        responded = true;
        // A slow translation is never cut off by the deadline.
        timeoutWork.reset();
        // Swapped, not assigned: assigning an empty string keeps the capacity.
        std::string().swap(buffer);
        // The body stays held until the connection ends.
        ticket.hold(result.request.body.capacity());
        // From here until the task hands the connection back, nothing on the
        // queue touches it.
        asio::co_spawn(
            taskPool(),
            [self = shared_from_this(), request = std::move(result.request)]() mutable {
              return self->routeAndSend(std::move(request));
            },
            asio::detached);
        co_return;
      }
      case HTTPParseResult::Kind::incomplete:
        if (delivery.endOfStream || delivery.error || buffer.size() > MAX_HTTP_BUFFER_BYTES) {
          responded = true;
          finish();
          co_return;
        }
        break;
    }
  }
}

// A rejection made before the request is understood: its reason text is the
// error, and the peer may still be sending.
asio::awaitable<void> ConnectionHandler::reject(int status, std::string text) {
  responded = true;
  // What was received goes at once: the answer needs none of it.
  std::string().swap(buffer);
  ticket.hold(0);
  // Built before the co_await: g++ 12 may destroy temporaries of a
  // co_await expression twice.
  const ErrorPayload error{text};
  std::string bytes = jsonResponse(status, text, error, std::nullopt);
  co_await respond(std::move(bytes), true);
}

asio::awaitable<ConnectionHandler::Delivery> ConnectionHandler::receiveNext() {
  const std::size_t room = std::clamp(buffer.size(), MIN_READ_BYTES, MAX_HTTP_DELIVERY_BYTES);
  const std::size_t before = buffer.size();
  // Counted as the bytes the buffer touches: the capacity a growth adds past
  // them is never written, and large blocks are mapped, so it costs nothing.
  if (!ticket.hold(before + room)) co_return Delivery{.overBudget = true};
  buffer.resize(before + room);
  asio::error_code ec;
  const std::size_t received = co_await conn.async_read_some(
      asio::buffer(buffer.data() + before, room), asio::redirect_error(asio::use_awaitable, ec));
  buffer.resize(before + received);
  if (ec == asio::error::eof) co_return Delivery{.endOfStream = true};
  co_return Delivery{.error = ec};
}

// Runs on the task pool. The response is sent from here, so the queue, which
// serves every connection, only accepts, reads and closes.
asio::awaitable<void> ConnectionHandler::routeAndSend(ParsedHTTPRequest request) {
  // Suspends once without leaving this pool thread. A task that never
  // suspends after its start (a preflight, a rejection) ends by posting its
  // completion to the pool, which wakes another pool thread for nothing;
  // under load that cost a preflight a third of its throughput. One that has
  // suspended completes on the thread that finishes it.
  co_await asio::dispatch(asio::use_awaitable);
  std::string bytes;
  try {
    bytes = co_await settings.route(std::move(request), cfg);
  } catch (const std::exception&) {
    // The router answers every request; if it breaks all the same, the
    // connection closes without an answer rather than hanging.
    asio::post(conn.get_executor(), [self = shared_from_this()] { self->finish(); });
    co_return;
  }
  sendFromTask(std::move(bytes));
}

// One non-blocking attempt: a response fits the socket's send buffer nearly
// always, and Asio's own synchronous send would wait for room instead. Whatever
// does not fit is sent from the queue.
void ConnectionHandler::sendFromTask(std::string bytes) {
  const int fd = conn.native_handle();
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL: a peer that has gone gives EPIPE, not a SIGPIPE death.
    const ssize_t n =
        ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      bytes.erase(0, sent);
      asio::co_spawn(
          conn.get_executor(),
          [self = shared_from_this(), rest = std::move(bytes)]() mutable {
            return self->respond(std::move(rest), false);
          },
          asio::detached);
      return;
    } else {
      // The peer has gone; the connection is closed all the same.
      asio::post(conn.get_executor(), [self = shared_from_this()] { self->finish(); });
      return;
    }
  }
  // The end of stream follows the response at once, and sending it here keeps
  // that work off the queue too, as does asking whether the peer sent more:
  // the queue then only closes, or drains first when there is something to
  // discard.
  asio::error_code ec;
  conn.shutdown(asio::socket_base::shutdown_send, ec);
  const bool unread = !ec && conn.available(ec) > 0 && !ec;
  if (unread) {
    asio::co_spawn(
        conn.get_executor(), [self = shared_from_this()] { return self->drainThenClose(); },
        asio::detached);
  } else {
    asio::post(conn.get_executor(), [self = shared_from_this()] { self->finish(); });
  }
}

// mayStillSend: the peer may not have sent all it meant to (the request was
// rejected before its end).
asio::awaitable<void> ConnectionHandler::respond(std::string bytes, bool mayStillSend) {
  asio::error_code ec;
  // A peer that has gone makes this fail (sends never raise SIGPIPE); the
  // connection is closed all the same.
  co_await asio::async_write(conn, asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, ec));
  if (!ec && (mayStillSend || conn.available(ec) > 0)) {
    co_await closeAfterResponse();
    co_return;
  }
  // Nothing unread: closing now ends the stream after the response.
  finish();
}

// Sends the end of stream after the response, then drains.
asio::awaitable<void> ConnectionHandler::closeAfterResponse() {
  asio::error_code ec;
  conn.shutdown(asio::socket_base::shutdown_send, ec);
  if (ec) {
    finish();
    co_return;
  }
  co_await drainThenClose();
}

// With the end of stream sent, discards whatever the peer still sends until it
// closes or the linger time is up, then closes.
asio::awaitable<void> ConnectionHandler::drainThenClose() {
  asio::steady_timer linger(conn.get_executor(), LINGER_AFTER_RESPONSE);
  linger.async_wait([weak = weak_from_this()](const asio::error_code& waitError) {
    if (waitError) return;
    if (const auto self = weak.lock()) {
      asio::error_code ignored;
      self->conn.cancel(ignored);
    }
  });
  // On the heap: g++ 12 warns falsely about frames that hold large arrays.
  std::vector<char> discard(4096);
  asio::error_code ec;
  while (!ec) {
    co_await conn.async_read_some(asio::buffer(discard), asio::redirect_error(asio::use_awaitable, ec));
  }
  linger.cancel();
  finish();
}

void ConnectionHandler::onIdleTimeout() {
  if (responded) return;
  responded = true;
  finish();
}

void ConnectionHandler::finish() {
  timeoutWork.reset();
  asio::error_code ignored;
  conn.close(ignored);
}

}  // namespace lumaglot
