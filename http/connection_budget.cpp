/*
 * Bounds open connections and their buffered bytes with two atomic counters that all tickets of
 * one budget share. Admission takes a slot and wraps it in a ticket, holds move the byte counter
 * by the change in that ticket's amount, and release returns both. A connection refused a slot can
 * be answered through a path that needs no ticket.
 */
#include "http/connection_budget.h"

#include <malloc.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <string>
#include <utility>

#include <asio/post.hpp>

#include "base/task_pool.h"
#include "http/response.h"
#include "wire/payloads.h"

namespace lumaglot {
namespace {

std::atomic<bool> givingBack{false};

}  // namespace

void giveMemoryBack() {
  // The exchange returns the old value, so a caller that finds true leaves the work to the task
  // already queued.
  if (givingBack.exchange(true)) return;
  asio::post(taskPool(), [] {
    // Cleared first: memory freed while trimming is given back by the next.
    givingBack = false;
    ::malloc_trim(0);
  });
}

ConnectionTicket::ConnectionTicket(std::shared_ptr<ConnectionBudget> budget) : budget(std::move(budget)) {}

// Moving empties the source's budget pointer, so its destructor returns nothing a second time.
ConnectionTicket::ConnectionTicket(ConnectionTicket&& other) noexcept
    : budget(std::move(other.budget)), held(std::exchange(other.held, 0)),
      mostHeld(std::exchange(other.mostHeld, 0)) {}

ConnectionTicket& ConnectionTicket::operator=(ConnectionTicket&& other) noexcept {
  if (this != &other) {
    release();
    budget = std::move(other.budget);
    held = std::exchange(other.held, 0);
    mostHeld = std::exchange(other.mostHeld, 0);
  }
  return *this;
}

ConnectionTicket::~ConnectionTicket() { release(); }

bool ConnectionTicket::hold(std::size_t bytes) {
  if (!budget) return true;
  if (bytes > held) {
    const std::size_t more = bytes - held;
    std::size_t total = budget->held.load();
    // A failed exchange reloads total, so the limit is checked again against other connections'
    // changes. With a limit of 100, total 90 and held 20, hold(30) reaches 100 and passes;
    // hold(31) fails.
    do {
      if (total + more > budget->limits.bytes) return false;
    } while (!budget->held.compare_exchange_weak(total, total + more));
  } else {
    budget->held -= held - bytes;
  }
  held = bytes;
  if (held > mostHeld) mostHeld = held;
  return true;
}

void ConnectionTicket::release() {
  if (!budget) return;
  budget->held -= held;
  budget->open -= 1;
  // The peak decides, not the current amount: a connection that held 2 MiB and then dropped to 0
  // still triggers the callback.
  if (mostHeld > GIVE_BACK_AFTER_BYTES && budget->afterLargeConnection) budget->afterLargeConnection();
  budget.reset();
  held = 0;
  mostHeld = 0;
}

std::shared_ptr<ConnectionBudget> ConnectionBudget::create(ConnectionLimits limits,
                                                           std::function<void()> afterLargeConnection) {
  // std::make_shared could not reach the private constructor.
  return std::shared_ptr<ConnectionBudget>(new ConnectionBudget(limits, std::move(afterLargeConnection)));
}

ConnectionBudget::ConnectionBudget(ConnectionLimits limits, std::function<void()> afterLargeConnection)
    : limits(limits), afterLargeConnection(std::move(afterLargeConnection)) {}

std::optional<ConnectionTicket> ConnectionBudget::admit() {
  std::size_t count = open.load();
  do {
    if (count >= limits.connections) return std::nullopt;
  } while (!open.compare_exchange_weak(count, count + 1));
  // shared_from_this needs an owning shared_ptr, which create() guarantees.
  return ConnectionTicket(shared_from_this());
}

void turnAway(asio::ip::tcp::socket socket) {
  const std::string bytes =
      jsonResponse(503, "Service Unavailable", ErrorPayload{"Service Unavailable"}, std::nullopt);
  const int fd = socket.native_handle();
  // A fresh socket's send buffer takes the answer whole; MSG_NOSIGNAL: a peer
  // that has gone gives EPIPE, not a SIGPIPE death.
  ssize_t sent = 0;
  do {
    sent = ::send(fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  asio::error_code ignored;
  socket.shutdown(asio::socket_base::shutdown_send, ignored);
  // What the peer sent already is read away, so that closing does not reset
  // the connection under the answer; nothing is waited for.
  std::array<char, 4096> discard;
  // Discards at most 16 * 4096 = 65536 bytes, so a peer that keeps sending cannot hold the caller
  // here.
  for (int reads = 0; reads < 16; ++reads) {
    const ssize_t got = ::recv(fd, discard.data(), discard.size(), MSG_DONTWAIT);
    if (got <= 0 && !(got < 0 && errno == EINTR)) break;
  }
  socket.close(ignored);
}

}  // namespace lumaglot
