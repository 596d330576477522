/*
 * Implements a test's side of a TCP conversation on plain sockets. Connecting, sending and reading
 * each wait in poll with a time limit before they touch the socket, and the outcome is reported as
 * a value or an exception. A client owns one descriptor from its construction to close, with -1
 * meaning that it has none. exchange strings the steps together: connect, send the request, read
 * until the peer ends the connection or time runs out.
 */
#include "tests/support/loopback_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace lumaglot::test {
namespace {

using Clock = std::chrono::steady_clock;

sockaddr_in socketAddress(const std::string& address, std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  // inet_pton returns 1 only for a well-formed dotted address, so a host name such as localhost
  // throws here.
  if (::inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) {
    throw std::runtime_error("not an IPv4 address: " + address);
  }
  return sa;
}

// Never negative, because poll takes a negative timeout as no limit at all. Parts of a millisecond
// are cut off, so 0.9 ms left gives 0.
int remainingMillis(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// A non-blocking connect bounded by the limit; returns the descriptor in
// blocking mode, or -1.
int connectWithin(const std::string& address, std::uint16_t port, std::chrono::milliseconds limit) {
  const sockaddr_in sa = socketAddress(address, port);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
  if (rc != 0 && errno == EINPROGRESS) {
    // A pending connect makes the socket writable when it fails as well as when it succeeds; only
    // SO_ERROR tells the two apart.
    pollfd p{fd, POLLOUT, 0};
    rc = ::poll(&p, 1, static_cast<int>(limit.count()));
    int error = 0;
    socklen_t length = sizeof error;
    if (rc == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0) {
      rc = 0;
    } else {
      rc = -1;
    }
  }
  if (rc != 0) {
    ::close(fd);
    return -1;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

}  // namespace

std::uint16_t freeTCPPort(const std::string& address) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  // Port 0 lets the kernel choose; getsockname then overwrites sa with the port it chose.
  sockaddr_in sa = socketAddress(address, 0);
  socklen_t length = sizeof sa;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &length) != 0) {
    ::close(fd);
    throw std::runtime_error("no free port");
  }
  ::close(fd);
  return ntohs(sa.sin_port);
}

bool canConnect(std::uint16_t port, const std::string& address, std::chrono::milliseconds limit) {
  const int fd = connectWithin(address, port, limit);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

LoopbackClient::LoopbackClient(std::uint16_t port, const std::string& address)
    : fd(connectWithin(address, port, std::chrono::milliseconds(5000))) {
  if (fd < 0) {
    throw std::runtime_error("cannot connect to " + address + ":" + std::to_string(port));
  }
  // Turns off the gathering of small writes, which could otherwise join the bytes of
  // sendByteByByte into one segment.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

LoopbackClient::~LoopbackClient() { close(); }

// The source gives up its descriptor, so its destructor does not close the one now owned here.
LoopbackClient::LoopbackClient(LoopbackClient&& other) noexcept : fd(other.fd) { other.fd = -1; }

bool LoopbackClient::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // The 10 s start again on every pass, so they limit a stall and not the whole transfer.
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 10000) != 1) return false;
    // The descriptor is in blocking mode, so without MSG_DONTWAIT a large send could wait past the
    // poll's limit. A send may take only part: with 4 of 10 bytes taken, the loop goes on with the
    // other 6.
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

bool LoopbackClient::sendByteByByte(std::string_view bytes, std::chrono::microseconds gap) {
  for (const char byte : bytes) {
    if (!send(std::string_view(&byte, 1))) return false;
    std::this_thread::sleep_for(gap);
  }
  return true;
}

void LoopbackClient::shutdownSend() { ::shutdown(fd, SHUT_WR); }

void LoopbackClient::resetOnClose() {
  // Lingering switched on with a time of zero makes close drop the connection with a reset.
  const linger abortive{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
}

void LoopbackClient::close() {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

LoopbackClient::Received LoopbackClient::readUntilClosed(std::chrono::milliseconds limit) {
  Received received;
  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline = start + limit;
  char chunk[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // Waits only for what is left of the one deadline, so a peer that trickles bytes cannot
    // stretch the read.
    const int ready = ::poll(&p, 1, remainingMillis(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready != 1) {
      received.end = End::timedOut;
      break;
    }
    const ssize_t got = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (got > 0) {
      received.bytes.append(chunk, static_cast<std::size_t>(got));
      continue;
    }
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    // Zero bytes means the peer ended its stream in order; any other error that gets here counts
    // as a reset.
    received.end = got == 0 ? End::closed : End::reset;
    break;
  }
  received.elapsed = Clock::now() - start;
  return received;
}

LoopbackClient::Received exchange(std::uint16_t port, std::string_view request,
                                  std::chrono::milliseconds limit) {
  LoopbackClient client(port);
  client.send(request);
  return client.readUntilClosed(limit);
}

}  // namespace lumaglot::test
