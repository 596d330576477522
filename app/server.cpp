#include "app/server.h"

#include <chrono>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "app/run_mode.h"
#include "http/connection_budget.h"
#include "http/connection_handler.h"

namespace lumaglot {
namespace {

// How long accepting pauses when the process is out of descriptors or memory:
// the pending connection stays queued and is taken once handlers have closed.
constexpr std::chrono::milliseconds ACCEPT_RETRY_PAUSE{50};

// Loopback only for the two loopback spellings; any other host text means all
// IPv4 interfaces. Nothing is resolved.
asio::ip::address_v4 bindAddress(const Config& cfg) {
  return cfg.loopbackOnly() ? asio::ip::address_v4::loopback() : asio::ip::address_v4::any();
}

[[noreturn]] void failListener(const std::string& prefix, const std::string& description) {
  std::cerr << prefix << description << '\n';
  exitProcess(1);
}

// Errors that mean the listening socket itself is unusable; every other accept
// error concerns one connection or a passing shortage.
bool listenerBroken(const asio::error_code& ec) {
  return ec == asio::error::bad_descriptor || ec == asio::error::invalid_argument ||
         ec == asio::error::not_socket || ec == asio::error::operation_not_supported ||
         ec == asio::error::fault;
}

bool resourceShortage(const asio::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == std::errc::too_many_files_open_in_system;
}

// The reactor re-arms its kernel timer whenever a new timer becomes the
// earliest one, and with requests answered quickly that would be the idle
// deadline set at every acceptance. This deadline, set one idle timeout ahead
// each time it passes, is never later than the deadline of a connection
// accepted after it was set, so the re-arm happens once per idle timeout
// instead.
asio::awaitable<void> anchorIdleDeadlines(asio::steady_timer::duration period) {
  asio::steady_timer anchor(co_await asio::this_coro::executor);
  for (;;) {
    anchor.expires_after(period);
    asio::error_code ec;
    co_await anchor.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

// Runs on the serial queue for the life of the process.
asio::awaitable<void> acceptConnections(asio::ip::tcp::acceptor acceptor, Config cfg) {
  asio::steady_timer pause(acceptor.get_executor());
  const auto budget = ConnectionBudget::create({.connections = cfg.maxConnections});
  for (;;) {
    asio::error_code ec;
    asio::ip::tcp::socket socket =
        co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) {
      // Beyond the bound a connection is answered 503 at once, so that it
      // neither waits in the backlog nor takes a descriptor for long.
      if (std::optional<ConnectionTicket> ticket = budget->admit()) {
        std::make_shared<ConnectionHandler>(std::move(socket), cfg, ConnectionSettings{}, std::move(*ticket))
            ->start();
      } else {
        turnAway(std::move(socket));
      }
      continue;
    }
    if (listenerBroken(ec)) failListener("listener failed: ", ec.message());
    if (resourceShortage(ec)) {
      pause.expires_after(ACCEPT_RETRY_PAUSE);
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }
}

asio::ip::tcp::acceptor openListener(asio::io_context& queue, const Config& cfg) {
  const asio::ip::tcp::endpoint endpoint(bindAddress(cfg), cfg.port);
  asio::ip::tcp::acceptor acceptor(queue);
  asio::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) failListener("Failed to start listener: ", ec.message());
  return acceptor;
}

}  // namespace

void runServer(const Config& cfg) {
  // One io_context run by the calling thread (main's) is the serial queue
  // "lumaglot". Nothing returns from here, so the queue outlives every handler.
  asio::io_context queue(1);
  asio::ip::tcp::acceptor acceptor = openListener(queue, cfg);
  std::cerr << "lumaglot listening on http://" << cfg.host << ':' << cfg.port << '\n'
            << std::flush;
  // The accept loop only ends by an exception (out of memory): a server that
  // no longer accepts says so and exits instead of hanging on.
  asio::co_spawn(queue, acceptConnections(std::move(acceptor), cfg),
                 [](const std::exception_ptr& error) {
                   try {
                     if (error) std::rethrow_exception(error);
                     failListener("listener failed: ", "accepting ended");
                   } catch (const std::exception& e) {
                     failListener("listener failed: ", e.what());
                   }
                 });
  asio::co_spawn(queue, anchorIdleDeadlines(ConnectionSettings{}.idleTimeout), asio::detached);
  try {
    queue.run();
  } catch (const std::exception& e) {
    failListener("listener failed: ", e.what());
  }
  failListener("listener failed: ", "the connection queue stopped");
}

}  // namespace lumaglot
