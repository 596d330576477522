// Test helpers for the native-messaging host: frames, and a lumaglot process
// started the way a browser starts a host, with its standard input and output
// held by the test through pipes and its standard error kept in a file.
// Every wait is bounded; a process still running at the end is killed.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/run_process.h"

namespace lumaglot::testing_native {

// The 4-byte length field (little-endian) for length.
std::string lengthField(std::uint32_t length);
// One whole frame holding message.
std::string frame(std::string_view message);

class NativeHost {
 public:
  // arguments follow the program path (argument 0). QUORVANE_BRIDGE_TOKEN is
  // removed from the test's own environment unless environment sets it.
  explicit NativeHost(std::vector<std::string> arguments, EnvironmentChanges environment = {},
                      std::string program = "");
  NativeHost(const NativeHost&) = delete;
  NativeHost& operator=(const NativeHost&) = delete;
  ~NativeHost();

  // False when the host stopped reading before all of bytes were taken.
  bool send(std::string_view bytes);
  void closeInput();
  // Closes the test's end of the host's standard output.
  void closeOutput();
  // One reply's message; no value when the output ended or nothing whole came
  // in time.
  std::optional<std::string> readReply();
  // True when count bytes of output came in time (they are dropped).
  bool readPart(std::size_t count);
  // True when the output ends in time without another byte.
  bool outputEnds();
  // "exit N", "signal N" or "still running" (the host is then killed).
  std::string waitForExit();
  // Everything the host wrote to standard error so far.
  std::string standardError() const;
  pid_t processId() const { return pid; }

 private:
  // Reads exactly count bytes, or fewer when the output ends or time runs out.
  std::string readOutput(std::size_t count);

  pid_t pid = -1;
  int input = -1;
  int output = -1;
  std::string errorPath;
  std::chrono::steady_clock::duration timeout = std::chrono::seconds(60);
};

}  // namespace lumaglot::testing_native
