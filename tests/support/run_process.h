// Child processes of a test. runProcess runs a program to its end: its exit
// status and what it wrote. Bounded in time: a child still running at the
// deadline is killed (by its own pid) and reported as timed out.
// startProcess only starts one, for a test that drives the child itself.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace lumaglot {

// Changes to the test's own environment: an entry with a value adds or
// replaces that variable, one without removes it.
using EnvironmentChanges = std::map<std::string, std::optional<std::string>>;

struct ProcessResult {
  int exitStatus = -1;  // -1 when it did not exit normally
  bool timedOut = false;
  std::string standardOutput;
  std::string standardError;
};

// arguments[0] is the program's path. The child reads standardInput, then its
// end; without it, /dev/null.
ProcessResult runProcess(const std::vector<std::string>& arguments, const EnvironmentChanges& environment = {},
                         std::chrono::seconds deadline = std::chrono::seconds(60),
                         const std::optional<std::string>& standardInput = std::nullopt);

// Starts arguments[0] with input, output and error as its standard input,
// output and error; the caller's descriptors stay open and its own to close.
// Throws std::runtime_error when the program cannot start.
pid_t startProcess(const std::vector<std::string>& arguments, const EnvironmentChanges& environment, int input,
                   int output, int error);

}  // namespace lumaglot
