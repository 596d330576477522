#include "native/native_framing.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <limits>
#include <pthread.h>
#include <unistd.h>

namespace lumaglot {
namespace {

// Blocks SIGPIPE on this thread while it lives and takes away a SIGPIPE that
// one of its writes raised, so that a reader that has gone ends the write with
// EPIPE and never the process, whatever the signal's disposition.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    pendingBefore = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipeSet, &previous);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

  ~SigpipeGuard() {
    const int savedErrno = errno;
    // Only a SIGPIPE of our own is taken; one that was already waiting stays.
    if (brokenPipe && !pendingBefore) {
      const timespec noWait{};
      while (sigtimedwait(&pipeSet, nullptr, &noWait) == -1 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    errno = savedErrno;
  }

  bool brokenPipe = false;

 private:
  sigset_t pipeSet;
  sigset_t previous;
  bool pendingBefore = false;
};

// False when a call fails or makes no progress; the rest is then dropped.
bool writeAll(int fd, const char* data, std::size_t size, SigpipeGuard& guard) {
  std::size_t position = 0;
  while (position < size) {
    const ssize_t written = ::write(fd, data + position, size - position);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      if (written < 0 && errno == EPIPE) guard.brokenPipe = true;
      return false;
    }
    position += static_cast<std::size_t>(written);
  }
  return true;
}

}  // namespace

std::optional<std::string> readExact(std::int64_t count, int fd) {
  if (count < 0) return std::nullopt;
  std::string buffer(static_cast<std::size_t>(count), '\0');
  std::size_t received = 0;
  while (received < buffer.size()) {
    const ssize_t got = ::read(fd, buffer.data() + received, buffer.size() - received);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return std::nullopt;
    received += static_cast<std::size_t>(got);
  }
  return buffer;
}

std::optional<std::string> readNativeMessage(int fd) {
  const std::optional<std::string> field = readExact(4, fd);
  if (!field) return std::nullopt;
  std::uint32_t length = 0;
  std::memcpy(&length, field->data(), sizeof length);
  if (length == 0 || length > MAX_NATIVE_MESSAGE_BYTES) return std::nullopt;
  return readExact(length, fd);
}

void writeNativeMessage(std::string_view data) {
  // A length cut to 32 bits would make the reader take the wrong frames.
  if (data.size() > std::numeric_limits<std::uint32_t>::max()) return;
  const auto length = static_cast<std::uint32_t>(data.size());
  char field[sizeof length];
  std::memcpy(field, &length, sizeof length);
  SigpipeGuard guard;
  // Without its whole length field the message would be read as garbage.
  if (!writeAll(STDOUT_FILENO, field, sizeof field, guard)) return;
  writeAll(STDOUT_FILENO, data.data(), data.size(), guard);
}

}  // namespace lumaglot
