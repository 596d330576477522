#include "apertium/apertium_pipeline.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

extern char** environ;

namespace lumaglot {

namespace {

// A write to a pipeline whose first program has died must be an error, not a
// signal that ends the server.
void ignoreSIGPIPE() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

void closeDescriptor(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Moves a descriptor above the standard three, so that the children's dup2
// onto 0, 1 and 2 can never overwrite another pipe end (when the server
// itself runs with a standard descriptor closed).
int aboveStandard(int fd) {
  if (fd > 2) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  const int error = errno;
  ::close(fd);
  if (moved < 0) throw std::runtime_error(std::string("Could not create a pipe: ") + std::strerror(error) + ".");
  return moved;
}

// As aboveStandard, but -1 instead of an exception.
int aboveStandardOrClose(int fd) {
  if (fd > 2) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}

struct Pipe {
  int read = -1;
  int write = -1;
};

Pipe makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    throw std::runtime_error(std::string("Could not create a pipe for Apertium: ") + std::strerror(errno) + ".");
  }
  Pipe pipe{.read = fds[0], .write = fds[1]};
  try {
    pipe.read = aboveStandard(pipe.read);
    pipe.write = aboveStandard(pipe.write);
  } catch (...) {
    closeDescriptor(pipe.read);
    closeDescriptor(pipe.write);
    throw;
  }
  return pipe;
}

// The children get a UTF-8 character type, as the apertium script gives its
// programs, whatever locale the server was started with. The access token
// stays in the server: any local user who may read a program's environment
// (its owner, a debugger) would otherwise find it there.
std::vector<std::string> childEnvironment() {
  std::vector<std::string> environment;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view variable(*entry);
    if (variable.starts_with("LC_ALL=") || variable.starts_with("LC_CTYPE=") ||
        variable.starts_with("QUORVANE_BRIDGE_TOKEN=")) {
      continue;
    }
    environment.emplace_back(variable);
  }
  environment.emplace_back("LC_CTYPE=C.UTF-8");
  return environment;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> result;
  for (std::string& text : strings) result.push_back(text.data());
  result.push_back(nullptr);
  return result;
}

pid_t spawnProgram(ModeCommand command, std::vector<std::string>& environment, int in, int out, int err) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawnattr_init(&attributes);
  ::posix_spawn_file_actions_adddup2(&actions, in, 0);
  ::posix_spawn_file_actions_adddup2(&actions, out, 1);
  ::posix_spawn_file_actions_adddup2(&actions, err, 2);
  ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // Default signal handling and an empty mask in the child, whatever the
  // server set for itself (it ignores SIGPIPE).
  sigset_t defaults;
  sigset_t empty;
  ::sigemptyset(&defaults);
  ::sigaddset(&defaults, SIGPIPE);
  ::sigemptyset(&empty);
  ::posix_spawnattr_setsigdefault(&attributes, &defaults);
  ::posix_spawnattr_setsigmask(&attributes, &empty);
  ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> argv = pointers(command);
  std::vector<char*> envp = pointers(environment);
  pid_t pid = -1;
  const int error = ::posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attributes);
  if (error != 0) {
    throw std::runtime_error("Could not start the Apertium program " + command.front() + ": " +
                             std::strerror(error) + ".");
  }
  return pid;
}

std::string describeStatus(int status) {
  if (status < 0) return "ended";  // reaped by someone else: no status for us
  if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "was killed by signal " + std::to_string(WTERMSIG(status));
  return "stopped";
}

// A descriptor that becomes readable when the process exits; -1 where the
// kernel has none (before Linux 5.3).
int openPidDescriptor(pid_t pid) {
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd < 0) return -1;
  return aboveStandardOrClose(static_cast<int>(fd));  // close-on-exec, as pidfds are born
}

}  // namespace

struct ApertiumPipeline::Program {
  std::string name;
  pid_t pid = -1;
  mutable std::mutex mutex;  // guards reaped and status
  bool reaped = false;
  int status = 0;

  // Reaps the program if it has exited; never waits. True once reaped.
  bool tryReap() {
    std::lock_guard lock(mutex);
    if (reaped) return true;
    int result = 0;
    pid_t waited;
    while ((waited = ::waitpid(pid, &result, WNOHANG)) < 0 && errno == EINTR) {
    }
    if (waited == 0) return false;
    reaped = true;
    status = waited == pid ? result : -1;
    return true;
  }
  void kill() {
    std::lock_guard lock(mutex);
    if (!reaped) ::kill(pid, SIGKILL);
  }
};

namespace {

using Program = ApertiumPipeline::Program;

// Every program started, for killEveryPipelineProgram; ended ones are
// dropped as the list grows.
struct ProgramRegistry {
  std::mutex mutex;
  std::vector<std::weak_ptr<Program>> programs;
  std::size_t pruneAt = 64;
};

ProgramRegistry& programRegistry() {
  static ProgramRegistry* registry = new ProgramRegistry;  // never destroyed: used at exit
  return *registry;
}

void registerProgram(const std::shared_ptr<Program>& program) {
  ProgramRegistry& registry = programRegistry();
  std::lock_guard lock(registry.mutex);
  if (registry.programs.size() >= registry.pruneAt) {
    std::erase_if(registry.programs, [](const std::weak_ptr<Program>& entry) { return entry.expired(); });
    registry.pruneAt = std::max<std::size_t>(64, 2 * registry.programs.size());
  }
  registry.programs.push_back(program);
}

// Waits for the program's exit on its pidfd (fd < 0: none), or else looks
// every few milliseconds; reaps it, then calls onExit.
asio::awaitable<void> watchProgram(std::shared_ptr<Program> program, int fd, std::function<void()> onExit) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  asio::error_code error;
  if (fd >= 0) {
    asio::posix::stream_descriptor descriptor(executor, fd);
    while (!error && !program->tryReap()) {
      co_await descriptor.async_wait(asio::posix::stream_descriptor::wait_read,
                                     asio::redirect_error(asio::use_awaitable, error));
    }
  }
  asio::steady_timer timer(executor);
  while (error != asio::error::operation_aborted && !program->tryReap()) {
    timer.expires_after(std::chrono::milliseconds(20));
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, error));
  }
  if (error == asio::error::operation_aborted) co_return;  // the executor is going away
  if (onExit) onExit();
}

}  // namespace

ApertiumPipeline::ApertiumPipeline(const std::vector<ModeCommand>& commands, asio::any_io_executor executor,
                                   std::function<void()> onExit) {
  if (commands.empty()) throw std::runtime_error("The Apertium mode has no programs.");
  ignoreSIGPIPE();
  std::vector<std::string> environment = childEnvironment();
  Pipe errorPipe;
  Pipe previous;
  Pipe next;
  try {
    errorPipe = makePipe();
    previous = makePipe();
    input = previous.write;
    previous.write = -1;
    for (std::size_t i = 0; i < commands.size(); ++i) {
      next = makePipe();
      auto program = std::make_shared<Program>();
      program->name = commands[i].front();
      program->pid = spawnProgram(commands[i], environment, previous.read, next.write, errorPipe.write);
      programs.push_back(program);
      registerProgram(program);
      asio::co_spawn(executor, watchProgram(program, openPidDescriptor(program->pid), onExit), asio::detached);
      closeDescriptor(previous.read);
      closeDescriptor(next.write);
      previous = next;
      next = Pipe{};
    }
    output = previous.read;
    previous.read = -1;
    errors = errorPipe.read;
    errorPipe.read = -1;
    closeDescriptor(errorPipe.write);
  } catch (...) {
    for (int* fd : {&errorPipe.read, &errorPipe.write, &previous.read, &previous.write, &next.read, &next.write}) {
      closeDescriptor(*fd);
    }
    stop();
    throw;
  }
}

ApertiumPipeline::~ApertiumPipeline() { stop(); }

int ApertiumPipeline::takeInput() { return std::exchange(input, -1); }
int ApertiumPipeline::takeOutput() { return std::exchange(output, -1); }
int ApertiumPipeline::takeErrors() { return std::exchange(errors, -1); }

std::vector<pid_t> ApertiumPipeline::processIds() const {
  std::vector<pid_t> ids;
  for (const std::shared_ptr<Program>& program : programs) ids.push_back(program->pid);
  return ids;
}

std::string ApertiumPipeline::describeExits() const {
  // The programs that ended of their own first: those killed by SIGPIPE only
  // followed a neighbour that had gone, and in pipeline order they would
  // come before the one that did.
  std::string causes;
  std::string brokenPipes;
  for (const std::shared_ptr<Program>& program : programs) {
    std::lock_guard lock(program->mutex);
    if (!program->reaped) continue;
    const int status = program->status;
    const bool brokenPipe = status >= 0 && WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE;
    std::string& list = brokenPipe ? brokenPipes : causes;
    if (!list.empty()) list += ", ";
    list += program->name + " " + describeStatus(status);
  }
  if (!causes.empty() && !brokenPipes.empty()) causes += ", ";
  return causes + brokenPipes;
}

void ApertiumPipeline::closeOwnEnds() {
  closeDescriptor(input);
  closeDescriptor(output);
  closeDescriptor(errors);
}

void ApertiumPipeline::kill() {
  // The programs hold no state worth saving; their watchers reap them.
  for (const std::shared_ptr<Program>& program : programs) program->kill();
}

void ApertiumPipeline::stop() {
  closeOwnEnds();
  kill();
}

void killEveryPipelineProgram() {
  ProgramRegistry& registry = programRegistry();
  std::lock_guard lock(registry.mutex);
  for (const std::weak_ptr<Program>& entry : registry.programs) {
    if (const std::shared_ptr<Program> program = entry.lock()) program->kill();
  }
}

}  // namespace lumaglot
