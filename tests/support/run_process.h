// Runs a program to its end, as a test's own child: its exit status and what
// it wrote. Bounded in time: a child still running at the deadline is killed
// (by its own pid) and reported as timed out.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace lumaglot {

struct ProcessResult {
  int exitStatus = -1;  // -1 when it did not exit normally
  bool timedOut = false;
  std::string standardOutput;
  std::string standardError;
};

// arguments[0] is the program's path. environment entries are added to (or
// replace those of) the test's own environment.
ProcessResult runProcess(const std::vector<std::string>& arguments,
                         const std::map<std::string, std::string>& environment = {},
                         std::chrono::seconds deadline = std::chrono::seconds(60));

}  // namespace lumaglot
