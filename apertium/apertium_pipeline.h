// The processes of one Apertium pipeline: every program of a mode started
// directly (posix_spawn, no shell), each one's output piped into the next.
// We keep the write end of the first program's input, the read end of the
// last one's output and the read end of a pipe that all of them share as
// standard error. Our descriptors are close-on-exec and the children close
// every descriptor above 2, so no child holds another's pipe or the server's
// sockets. Owned by one ApertiumSession; not thread-safe on its own.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "apertium/mode_file.h"

namespace lumaglot {

class ApertiumPipeline {
 public:
  // Starts the programs; throws std::runtime_error (and leaves nothing
  // running) when one cannot be started.
  explicit ApertiumPipeline(const std::vector<ModeCommand>& commands);
  ApertiumPipeline(const ApertiumPipeline&) = delete;
  ApertiumPipeline& operator=(const ApertiumPipeline&) = delete;
  ~ApertiumPipeline();  // stop()

  // Our ends of the pipes; the caller takes them over (and closes them).
  int takeInput();
  int takeOutput();
  int takeErrors();

  std::vector<pid_t> processIds() const;
  // A sentence about the programs that have exited so far (reaping them), or
  // empty when all still run.
  std::string describeExits();
  // Kills every program still running and reaps them all; closes any pipe end
  // not taken over. Idempotent.
  void stop();

 private:
  struct Program {
    std::string name;
    pid_t pid = -1;
    bool reaped = false;
    int status = 0;
  };
  void closeOwnEnds();
  std::vector<Program> programs;
  int input = -1;
  int output = -1;
  int errors = -1;
};

}  // namespace lumaglot
