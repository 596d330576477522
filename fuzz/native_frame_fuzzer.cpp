// libFuzzer target for the native-message frame reader, readNativeMessage,
// fed a byte stream through a pipe the way the browser feeds standard input.
// The fuzz input chooses the stream and how it arrives: in pieces of its
// chosen sizes, each written only once the reader has taken the one before,
// so each read is as short as the input says; and, before any piece, a signal
// that interrupts the waiting read. Frames are read until the reader gives no
// value; they must be exactly the frames of the stream, and the reader must
// stop where the stream stops making sense: after a length of 0 or over
// MAX_NATIVE_MESSAGE_BYTES nothing more is read, a cut frame reads to the end.
// Each message read is then decoded as the loop would: a request or a
// DecodeError, and a DecodeError for any message that opens more than
// MAX_JSON_DEPTH arrays before anything else.
//
// Input layout: byte 0 is the number n of piece bytes that follow it (at most
// 63, fewer if the input is shorter); the rest is the stream. A piece byte's
// high bit sends the signal before the piece; its low 7 bits are the piece's
// size, 0 meaning all the rest at once. The pieces repeat until the stream is
// written; with none it is written at once.
#include <pthread.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "native/native_framing.h"
#include "wire/payloads.h"

namespace {

static_assert(std::endian::native == std::endian::little, "the length field is read in native order");

void check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

struct Piece {
  std::size_t size = 0;  // 0: all the rest
  bool interrupt = false;
};

struct Plan {
  std::vector<Piece> pieces;
  std::string_view stream;
};

Plan planOf(std::string_view input) {
  Plan plan;
  if (input.empty()) return plan;
  const std::size_t count = std::min<std::size_t>(static_cast<unsigned char>(input[0]) % 64, input.size() - 1);
  for (std::size_t i = 1; i <= count; ++i) {
    const auto byte = static_cast<unsigned char>(input[i]);
    plan.pieces.push_back({.size = byte & 0x7Fu, .interrupt = (byte & 0x80u) != 0});
  }
  plan.stream = input.substr(1 + count);
  return plan;
}

struct Frames {
  std::vector<std::string_view> messages;
  std::string_view unread;  // what follows the length field that ended the reading
};

// The frames as the format defines them, with the length assembled from
// little-endian bytes rather than copied.
Frames framesOf(std::string_view stream) {
  Frames frames;
  while (stream.size() >= 4) {
    std::uint32_t length = 0;
    for (int i = 3; i >= 0; --i) length = length << 8 | static_cast<unsigned char>(stream[i]);
    stream.remove_prefix(4);
    if (length == 0 || length > lumaglot::MAX_NATIVE_MESSAGE_BYTES) {
      frames.unread = stream;
      return frames;
    }
    if (stream.size() < length) break;
    frames.messages.push_back(stream.substr(0, length));
    stream.remove_prefix(length);
  }
  return frames;  // the input ended, so all of it was read
}

// A real-time signal, which libFuzzer leaves alone; the handler does
// nothing, and without SA_RESTART a blocked read returns EINTR.
int interruptSignal() { return SIGRTMIN; }

void ignoreSignal(int) {}

void waitUntilTaken(int fd) {
  int queued = 0;
  while (::ioctl(fd, FIONREAD, &queued) == 0 && queued > 0) sched_yield();
}

void writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    check(written > 0, "the pipe takes the stream");
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

void feed(int fd, const Plan& plan, pthread_t reader) {
  std::string_view stream = plan.stream;
  std::size_t next = 0;
  while (!stream.empty()) {
    const Piece piece = plan.pieces.empty() ? Piece{} : plan.pieces[next++ % plan.pieces.size()];
    const std::size_t size = piece.size == 0 ? stream.size() : std::min(piece.size, stream.size());
    waitUntilTaken(fd);
    if (piece.interrupt) ::pthread_kill(reader, interruptSignal());
    writeAll(fd, stream.substr(0, size));
    stream.remove_prefix(size);
  }
  ::close(fd);
}

// One writer thread for the whole run: a thread per input would cost more
// than the reading it feeds.
class Feeder {
 public:
  Feeder() : thread([this] { run(); }) { thread.detach(); }
  Feeder(const Feeder&) = delete;
  Feeder& operator=(const Feeder&) = delete;

  void start(int fd, const Plan& plan, pthread_t reader) {
    const std::lock_guard lock(mutex);
    job = Job{.fd = fd, .plan = &plan, .reader = reader, .processor = sched_getcpu()};
    changed.notify_all();
  }

  // Returns once the stream is written and the write end closed.
  void finish() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [this] { return !job; });
  }

 private:
  struct Job {
    int fd = -1;
    const Plan* plan = nullptr;
    pthread_t reader{};
    int processor = -1;  // where the reader runs
  };

  // Joins the reader on its processor (see SameProcessor).
  void follow(int processor) {
    if (processor < 0 || processor == followed) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(processor, &set);
    if (::pthread_setaffinity_np(::pthread_self(), sizeof set, &set) == 0) followed = processor;
  }

  void run() {
    for (;;) {
      std::unique_lock lock(mutex);
      changed.wait(lock, [this] { return job.has_value(); });
      const Job current = *job;
      lock.unlock();
      follow(current.processor);
      feed(current.fd, *current.plan, current.reader);
      lock.lock();
      job.reset();
      changed.notify_all();
    }
  }

  std::mutex mutex;
  std::condition_variable changed;
  std::optional<Job> job;
  int followed = -1;  // writer thread only
  std::thread thread;
};

Feeder& feeder() {
  static Feeder* const instance = new Feeder;  // never destroyed: its thread runs until exit
  return *instance;
}

std::string readToEnd(int fd) {
  std::string bytes;
  char chunk[4096];
  for (;;) {
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    check(got >= 0, "the rest of the pipe can be read");
    if (got == 0) return bytes;
    bytes.append(chunk, static_cast<std::size_t>(got));
  }
}

// While an input is read, the reader keeps to the processor it is on, and the
// writer follows it there: each handoff of a piece is then a switch on one
// processor rather than a wake-up across two, which doubles the rate. Between
// inputs the reader is free again, so parallel runs spread out.
class SameProcessor {
 public:
  SameProcessor() {
    ::pthread_getaffinity_np(::pthread_self(), sizeof free, &free);
    cpu_set_t here;
    CPU_ZERO(&here);
    CPU_SET(sched_getcpu(), &here);
    ::pthread_setaffinity_np(::pthread_self(), sizeof here, &here);
  }
  SameProcessor(const SameProcessor&) = delete;
  SameProcessor& operator=(const SameProcessor&) = delete;
  ~SameProcessor() { ::pthread_setaffinity_np(::pthread_self(), sizeof free, &free); }

 private:
  cpu_set_t free;
};

// What the loop does with a message: decoding it gives a request or a
// DecodeError, never anything else, and nesting over the limit never reads.
void checkDecoding(std::string_view message) {
  const std::size_t opened = message.find_first_not_of('[');
  const bool tooDeep = (opened == std::string_view::npos ? message.size() : opened) > lumaglot::MAX_JSON_DEPTH;
  try {
    lumaglot::decodeNativeRequest(message);
    check(!tooDeep, "a message nested deeper than the limit does not read");
  } catch (const lumaglot::DecodeError& e) {
    check(!tooDeep || std::string_view(e.what()).starts_with("the body nests deeper"),
          "a message nested deeper than the limit fails for its depth");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "escaped: %s\n", e.what());
    check(false, "decoding a message throws nothing but DecodeError");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  struct sigaction action {};
  action.sa_handler = ignoreSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  check(::sigaction(interruptSignal(), &action, nullptr) == 0, "the interrupt signal is installed");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const Plan plan = planOf(std::string_view(reinterpret_cast<const char*>(bytes), size));
  const SameProcessor sameProcessor;
  int fds[2];
  check(::pipe(fds) == 0, "a pipe is made");
  feeder().start(fds[1], plan, ::pthread_self());

  std::vector<std::string> messages;
  while (std::optional<std::string> message = lumaglot::readNativeMessage(fds[0])) {
    messages.push_back(std::move(*message));
  }
  const std::string unread = readToEnd(fds[0]);
  feeder().finish();
  ::close(fds[0]);

  const Frames expected = framesOf(plan.stream);
  check(messages.size() == expected.messages.size(), "every whole frame is read, and no other");
  for (std::size_t i = 0; i < messages.size(); ++i) {
    check(messages[i] == expected.messages[i], "a message is the bytes of its frame");
  }
  check(unread == expected.unread, "nothing after a length field that ends the reading is read");
  for (const std::string& message : messages) checkDecoding(message);
  return 0;
}
