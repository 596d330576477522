// A blocking TCP client for tests that talk to a server on a loopback address.
// Every wait is bounded, so a server that misbehaves fails the test instead of
// hanging it. One client per thread; move-only.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace lumaglot::test {

inline constexpr const char* LOOPBACK_ADDRESS = "127.0.0.1";

// A port on the given IPv4 address that was free a moment ago.
std::uint16_t freeTCPPort(const std::string& address = LOOPBACK_ADDRESS);

// True when a connection to address:port is accepted within the limit.
bool canConnect(std::uint16_t port, const std::string& address = LOOPBACK_ADDRESS,
                std::chrono::milliseconds limit = std::chrono::milliseconds(2000));

class LoopbackClient {
 public:
  enum class End { closed, reset, timedOut };

  struct Received {
    std::string bytes;
    End end = End::timedOut;
    std::chrono::steady_clock::duration elapsed{};  // from the start of the read
  };

  // Throws std::runtime_error when the connection is not made within 5 s.
  explicit LoopbackClient(std::uint16_t port, const std::string& address = LOOPBACK_ADDRESS);
  ~LoopbackClient();
  LoopbackClient(LoopbackClient&& other) noexcept;
  LoopbackClient& operator=(LoopbackClient&&) = delete;
  LoopbackClient(const LoopbackClient&) = delete;
  LoopbackClient& operator=(const LoopbackClient&) = delete;

  // Sends every byte, or returns false once the peer refuses more (it closed
  // or reset, or 10 s passed without progress). Never raises SIGPIPE.
  bool send(std::string_view bytes);
  // Sends the bytes one at a time, each in its own segment.
  bool sendByteByByte(std::string_view bytes, std::chrono::microseconds gap);
  // Half-close: the peer sees the end of the stream; reading still works.
  void shutdownSend();
  // Makes the next close reset the connection instead of ending it.
  void resetOnClose();
  void close();

  // Everything the peer sends until it closes or resets the connection, or
  // until the limit passes.
  Received readUntilClosed(std::chrono::milliseconds limit);

 private:
  int fd = -1;
};

// Connects, sends the request and reads until the server closes.
LoopbackClient::Received exchange(std::uint16_t port, std::string_view request,
                                  std::chrono::milliseconds limit = std::chrono::milliseconds(10000));

}  // namespace lumaglot::test
