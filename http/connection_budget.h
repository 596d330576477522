// What all connections share: how many may be open at once and how many
// request bytes they may hold together, and giving memory back to the system
// after a connection that held much. The listener admits each connection and
// hands its ticket to the connection's handler; the ticket gives its share
// back when the handler goes. Thread-safe: admissions and holds come from the
// serial queue, ends from whichever thread drops a handler last.
#pragma once

#include <asio/ip/tcp.hpp>
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

#include "base/config.h"

namespace lumaglot {

inline constexpr std::size_t MAX_BUFFERED_REQUEST_BYTES = 268435456;  // 256 MiB over all connections
// A connection that held more than this gives freed memory back when it ends.
inline constexpr std::size_t GIVE_BACK_AFTER_BYTES = 1048576;

struct ConnectionLimits {
  std::size_t connections = DEFAULT_MAX_CONNECTIONS;
  std::size_t bytes = MAX_BUFFERED_REQUEST_BYTES;
};

// Gives the process's free heap back to the system (malloc_trim) on the task
// pool, off every request's path; at most one waits at a time.
void giveMemoryBack();

class ConnectionBudget;

// One admitted connection's share. A default ticket belongs to no budget and
// bounds nothing. Move-only; used on one strand at a time.
class ConnectionTicket {
 public:
  ConnectionTicket() = default;
  ConnectionTicket(ConnectionTicket&& other) noexcept;
  ConnectionTicket& operator=(ConnectionTicket&& other) noexcept;
  ConnectionTicket(const ConnectionTicket&) = delete;
  ConnectionTicket& operator=(const ConnectionTicket&) = delete;
  ~ConnectionTicket();

  // This connection now holds `bytes` request bytes in all. False, with the
  // old amount kept, when that would take the budget past its bytes.
  bool hold(std::size_t bytes);

 private:
  friend class ConnectionBudget;
  explicit ConnectionTicket(std::shared_ptr<ConnectionBudget> budget);
  void release();

  std::shared_ptr<ConnectionBudget> budget;
  std::size_t held = 0;
  std::size_t mostHeld = 0;
};

class ConnectionBudget : public std::enable_shared_from_this<ConnectionBudget> {
 public:
  // afterLargeConnection runs when a connection that held more than
  // GIVE_BACK_AFTER_BYTES ends, on the thread that ends it.
  static std::shared_ptr<ConnectionBudget> create(ConnectionLimits limits,
                                                  std::function<void()> afterLargeConnection = giveMemoryBack);
  ConnectionBudget(const ConnectionBudget&) = delete;
  ConnectionBudget& operator=(const ConnectionBudget&) = delete;

  // Nothing when `connections` are open already.
  std::optional<ConnectionTicket> admit();

  std::size_t openConnections() const { return open.load(); }
  std::size_t heldBytes() const { return held.load(); }

 private:
  friend class ConnectionTicket;
  ConnectionBudget(ConnectionLimits limits, std::function<void()> afterLargeConnection);

  const ConnectionLimits limits;
  const std::function<void()> afterLargeConnection;
  std::atomic<std::size_t> open{0};
  std::atomic<std::size_t> held{0};
};

// Answers a connection beyond the bound with 503 and closes it at once,
// without waiting for anything.
void turnAway(asio::ip::tcp::socket socket);

}  // namespace lumaglot
