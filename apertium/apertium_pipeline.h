// The processes of one Apertium pipeline: every program of a mode started
// directly (posix_spawn, no shell), each one's output piped into the next.
// We keep the write end of the first program's input, the read end of the
// last one's output and the read end of a pipe that all of them share as
// standard error. Our descriptors are close-on-exec and the children close
// every descriptor above 2, so no child holds another's pipe or the server's
// sockets.
//
// Every program is watched from its start by a coroutine on the given
// executor, through a pidfd that becomes readable when it exits: the watcher
// reaps it then, by its own pid and without blocking, and calls onExit. So
// no thread ever waits for a child, a program that dies is known at once,
// and nothing else in the process loses a child's exit status to us. The
// pipeline object is owned by the lane that runs it (apertium/pipeline_lane.h)
// and shared with its session's list of processes, which every handle on the
// session reaches; kill(), processIds() and describeExits() may be called
// from any thread (each program's record has its own lock, which also keeps
// a kill from reaching a reaped pid).
#pragma once

#include <sys/types.h>

#include <asio/any_io_executor.hpp>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "apertium/mode_file.h"

namespace lumaglot {

class ApertiumPipeline {
 public:
  // Starts the programs; throws std::runtime_error (and leaves nothing
  // running) when one cannot be started. onExit, when given, is called on
  // executor after each program has exited and been reaped.
  ApertiumPipeline(const std::vector<ModeCommand>& commands, asio::any_io_executor executor,
                   std::function<void()> onExit = {});
  ApertiumPipeline(const ApertiumPipeline&) = delete;
  ApertiumPipeline& operator=(const ApertiumPipeline&) = delete;
  ~ApertiumPipeline();  // stop()

  // Our ends of the pipes; the caller takes them over (and closes them).
  int takeInput();
  int takeOutput();
  int takeErrors();

  std::vector<pid_t> processIds() const;
  // A sentence about the programs that have exited so far, or empty when all
  // still run.
  std::string describeExits() const;
  // Kills every program still running; their watchers reap them. Never
  // waits; any thread.
  void kill();
  // kill(), and closes any pipe end not taken over. Idempotent.
  void stop();

  struct Program;  // one program's name, pid and exit; shared with its watcher

 private:
  void closeOwnEnds();
  std::vector<std::shared_ptr<Program>> programs;
  int input = -1;
  int output = -1;
  int errors = -1;
};

// Kills every pipeline program of the process that still runs, from any
// thread. For a process about to end: a program's input closing ends it, but
// not while it is stopped, and the programs after it would wait for it.
void killEveryPipelineProgram();

}  // namespace lumaglot
