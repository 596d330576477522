/*
 * Builds length-prefixed frames and runs the host program as a child whose standard streams the
 * test holds. The constructor makes the pipes and the error file, starts the process and sets the
 * test's ends non-blocking. From then on a transfer tries the system call first and, when it would
 * block, polls until a deadline fixed at the start of the call. readReply and readPart share one
 * read loop, and waitForExit collects the child. The destructor kills and reaps a child that has
 * not been collected, then deletes the file.
 */
#include "native_host.h"

#include <fcntl.h>
#include <poll.h>
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace lumaglot::testing_native {
namespace {

using Clock = std::chrono::steady_clock;

// Not negative, because poll takes a negative timeout as waiting without limit.
int millisecondsLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// Waits for events on fd until the deadline; false when time ran out.
bool waitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd entry{.fd = fd, .events = events, .revents = 0};
    const int ready = ::poll(&entry, 1, millisecondsLeft(deadline));
    // Also true for POLLHUP and POLLERR, which poll reports unasked; the caller's next read or
    // write then finds out what happened.
    if (ready > 0) return true;
    if (ready == 0) return false;
    // An interrupted poll goes round again with the remaining time worked out anew, so signals
    // cannot stretch the wait.
    if (errno != EINTR) return false;
  }
}

}  // namespace

std::string lengthField(std::uint32_t length) {
  std::string field(4, '\0');
  // Lowest byte first: 300 is 0x12c, so the field is 2c 01 00 00.
  for (int i = 0; i < 4; ++i) field[i] = static_cast<char>((length >> (8 * i)) & 0xff);
  return field;
}

std::string frame(std::string_view message) {
  return lengthField(static_cast<std::uint32_t>(message.size())) + std::string(message);
}

NativeHost::NativeHost(std::vector<std::string> arguments, EnvironmentChanges environment, std::string program) {
  // The host may stop reading early; that must fail a write here, not the test.
  std::signal(SIGPIPE, SIG_IGN);
  if (program.empty()) program = LUMAGLOT_BINARY;
  int inputPipe[2];
  int outputPipe[2];
  // Close-on-exec keeps the test's own ends out of the child. A child holding a copy of its
  // input's write end would not see that input end.
  if (::pipe2(inputPipe, O_CLOEXEC) != 0 || ::pipe2(outputPipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  char errorTemplate[] = "/tmp/lumaglot-native-stderr-XXXXXX";
  const int errorFile = ::mkostemp(errorTemplate, O_CLOEXEC);
  if (errorFile < 0) throw std::runtime_error("mkostemp failed");
  errorPath = errorTemplate;

  std::vector<std::string> argv{program};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  // try_emplace leaves a value that the caller has set; only an absent entry becomes a removal.
  environment.try_emplace("QUORVANE_BRIDGE_TOKEN", std::nullopt);
  try {
    pid = startProcess(argv, environment, inputPipe[0], outputPipe[1], errorFile);
  } catch (...) {
    // The destructor does not run when the constructor throws, so everything opened so far has to
    // be released here.
    for (const int fd : {inputPipe[0], inputPipe[1], outputPipe[0], outputPipe[1], errorFile}) ::close(fd);
    ::unlink(errorPath.c_str());
    throw;
  }
  ::close(inputPipe[0]);
  ::close(outputPipe[1]);
  ::close(errorFile);
  // The child's ends are closed by now: while this process still held the output's write end,
  // reading could not reach the end.
  input = inputPipe[1];
  output = outputPipe[0];
  ::fcntl(input, F_SETFL, ::fcntl(input, F_GETFL) | O_NONBLOCK);
  ::fcntl(output, F_SETFL, ::fcntl(output, F_GETFL) | O_NONBLOCK);
}

NativeHost::~NativeHost() {
  closeInput();
  closeOutput();
  // waitForExit sets pid to -1 once the child is reaped, since the system may give that number to
  // another process.
  if (pid > 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  if (!errorPath.empty()) ::unlink(errorPath.c_str());
}

bool NativeHost::send(std::string_view bytes) {
  const auto deadline = Clock::now() + timeout;
  while (!bytes.empty()) {
    const ssize_t written = ::write(input, bytes.data(), bytes.size());
    if (written > 0) {
      // A pipe may take just a part, so bytes shrinks to what is still to be sent.
      bytes.remove_prefix(static_cast<std::size_t>(written));
    } else if (written < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (!waitFor(input, POLLOUT, deadline)) return false;
    } else {
      return false;
    }
  }
  return true;
}

void NativeHost::closeInput() {
  if (input >= 0) ::close(input);
  input = -1;
}

void NativeHost::closeOutput() {
  if (output >= 0) ::close(output);
  output = -1;
}

std::string NativeHost::readOutput(std::size_t count) {
  const auto deadline = Clock::now() + timeout;
  std::string bytes;
  while (bytes.size() < count && output >= 0) {
    char chunk[65536];
    // Asks for no more than the caller wants, so the next frame's bytes stay in the pipe for the
    // next call.
    const std::size_t wanted = std::min(sizeof chunk, count - bytes.size());
    const ssize_t got = ::read(output, chunk, wanted);
    if (got > 0) {
      bytes.append(chunk, static_cast<std::size_t>(got));
    } else if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (!waitFor(output, POLLIN, deadline)) break;
    } else {
      break;
    }
  }
  return bytes;
}

std::optional<std::string> NativeHost::readReply() {
  const std::string field = readOutput(4);
  if (field.size() < 4) return std::nullopt;
  std::uint32_t length = 0;
  // Goes from the last byte down: 18 01 00 00 gives 0, 0, 1 and then 0x118, which is 280. The cast
  // keeps bytes above 0x7f from being sign-extended.
  for (int i = 3; i >= 0; --i) length = (length << 8) | static_cast<unsigned char>(field[i]);
  std::string message = readOutput(length);
  if (message.size() < length) return std::nullopt;
  return message;
}

bool NativeHost::readPart(std::size_t count) { return readOutput(count).size() == count; }

bool NativeHost::outputEnds() {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    char byte;
    const ssize_t got = ::read(output, &byte, 1);
    if (got == 0) return true;
    // The byte just read is lost, so the output cannot be read as frames after this answer.
    if (got > 0) return false;
    if (errno != EAGAIN && errno != EINTR) return false;
    if (!waitFor(output, POLLIN, deadline)) return false;
  }
}

std::string NativeHost::waitForExit() {
  if (pid <= 0) return "not started";
  const auto deadline = Clock::now() + timeout;
  int status = 0;
  for (;;) {
    // waitpid has no timeout of its own, so it is asked without blocking, with short sleeps in
    // between, until the deadline.
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) return "waitpid failed";
    if (Clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      pid = -1;
      return "still running";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  pid = -1;
  if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "stopped";
}

std::string NativeHost::standardError() const {
  std::ifstream file(errorPath, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

}  // namespace lumaglot::testing_native
