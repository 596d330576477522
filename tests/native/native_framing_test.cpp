/*
 * Checks the reading and the writing side of the 4-byte length framing against real pipes, without
 * starting a host process. The readExact tests feed a pipe and look at what comes back when bytes
 * trickle in, run out or are interrupted by a signal. The table for readNativeMessage also drains
 * the pipe afterwards, which proves how far the reader went. writeNativeMessage is given no
 * descriptor, so the tests that compare its output swap descriptor 1 for a pipe and put it back
 * before they collect the bytes.
 */
#include "native/native_framing.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <csignal>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

#include "native_host.h"

namespace lumaglot {
namespace {

using testing_native::frame;
using testing_native::lengthField;

// Owns both ends of a pipe. A closed end is marked -1, so closing one early and again in the
// destructor cannot hit a descriptor number that has since been given to something else.
struct Pipe {
  Pipe() {
    if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
  }
  ~Pipe() {
    closeRead();
    closeWrite();
  }
  void closeRead() {
    if (fds[0] >= 0) ::close(fds[0]);
    fds[0] = -1;
  }
  void closeWrite() {
    if (fds[1] >= 0) ::close(fds[1]);
    fds[1] = -1;
  }
  // ASSERT_EQ needs a function returning void, and on failure it leaves only this function, not
  // the calling test. The bytes must fit the pipe's buffer: where nobody reads yet, a larger write
  // would block.
  void write(std::string_view bytes) const {
    ASSERT_EQ(::write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  int readEnd() const { return fds[0]; }
  int writeEnd() const { return fds[1]; }
  int fds[2] = {-1, -1};
};

// Points descriptor 1 at a pipe while it lives, so that what
// writeNativeMessage writes can be read back.
class StandardOutputToPipe {
 public:
  StandardOutputToPipe() {
    // Text still held in either buffer would otherwise be flushed into the pipe later and turn up
    // among the captured bytes.
    std::cout.flush();
    std::fflush(stdout);
    saved = ::dup(STDOUT_FILENO);
    ::dup2(pipe.writeEnd(), STDOUT_FILENO);
    // Descriptor 1 is now the only write end, so putting standard output back is what lets
    // finish() reach the end of the pipe.
    pipe.closeWrite();
  }
  StandardOutputToPipe(const StandardOutputToPipe&) = delete;
  StandardOutputToPipe& operator=(const StandardOutputToPipe&) = delete;
  ~StandardOutputToPipe() { restore(); }

  // Puts standard output back and returns everything written meanwhile.
  std::string finish() {
    // Has to come first: while descriptor 1 still refers to the pipe, the loop below would wait
    // for an end that cannot come.
    restore();
    std::string bytes;
    char chunk[4096];
    ssize_t got;
    while ((got = ::read(pipe.readEnd(), chunk, sizeof chunk)) > 0) bytes.append(chunk, got);
    return bytes;
  }
  int readEnd() const { return pipe.readEnd(); }

 private:
  void restore() {
    // saved also marks whether the swap is in force, so the destructor does nothing after
    // finish().
    if (saved < 0) return;
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    saved = -1;
  }
  Pipe pipe;
  int saved = -1;
};

TEST(ReadExact, FrameArrivingOneByteAtATimeIsReadWhole) {
  const std::string message = R"({"action":"health"})";
  Pipe pipe;
  std::thread writer([&pipe, bytes = frame(message)] {
    for (char byte : bytes) {
      EXPECT_EQ(::write(pipe.writeEnd(), &byte, 1), 1);
      // The pause makes it likely that a read finds just one byte, so readExact has to put 4 and
      // then 19 bytes together from short reads.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  const std::optional<std::string> field = readExact(4, pipe.readEnd());
  const std::optional<std::string> body = readExact(static_cast<std::int64_t>(message.size()), pipe.readEnd());
  writer.join();
  EXPECT_EQ(field, lengthField(static_cast<std::uint32_t>(message.size())));
  EXPECT_EQ(body, message);
}

TEST(ReadExact, InputEndingShortGivesNoValue) {
  Pipe pipe;
  pipe.write("abc");
  // Without this the read would wait for a fourth byte instead of meeting the end.
  pipe.closeWrite();
  EXPECT_EQ(readExact(4, pipe.readEnd()), std::nullopt);
}

TEST(ReadExact, EmptyInputGivesNoValue) {
  Pipe pipe;
  pipe.closeWrite();
  EXPECT_EQ(readExact(4, pipe.readEnd()), std::nullopt);
}

TEST(ReadExact, ZeroBytesAreReadWithoutTouchingTheDescriptor) {
  // A read of descriptor -1 would fail: an empty value shows none was made.
  EXPECT_EQ(readExact(0, -1), std::string());
}

TEST(ReadExact, NegativeCountGivesNoValue) {
  Pipe pipe;
  // Bytes are there to be read, so the missing value comes from the count and not from an empty
  // pipe.
  pipe.write("abcd");
  EXPECT_EQ(readExact(-1, pipe.readEnd()), std::nullopt);
}

TEST(ReadExact, FailingDescriptorGivesNoValue) {
  EXPECT_EQ(readExact(4, -1), std::nullopt);
}

// One row: input is all the pipe will hold, message is what readNativeMessage must return, and
// leftUnread is what must still be in the pipe afterwards.
struct IncomingFrame {
  // Becomes the suffix of the test name, which GoogleTest wants unique and made of letters, digits
  // or underscores.
  const char* name;
  std::string input;
  std::optional<std::string> message;
  std::string leftUnread;
};

void PrintTo(const IncomingFrame& row, std::ostream* out) { *out << row.name; }

class ReadNativeMessageReads : public testing::TestWithParam<IncomingFrame> {};

// What is left in the pipe shows that an unusable length ends the reading
// right after its field.
TEST_P(ReadNativeMessageReads, OneFrameAndNothingAfterIt) {
  Pipe pipe;
  pipe.write(GetParam().input);
  // Closed before reading, so that both the frame reader and the drain loop end instead of
  // waiting.
  pipe.closeWrite();
  EXPECT_EQ(readNativeMessage(pipe.readEnd()), GetParam().message);
  std::string rest;
  char chunk[256];
  ssize_t got;
  while ((got = ::read(pipe.readEnd(), chunk, sizeof chunk)) > 0) rest.append(chunk, got);
  EXPECT_EQ(rest, GetParam().leftUnread);
}

// The explicit size 7 keeps the zero bytes, which would otherwise end the string early: 02 00 00
// 00 is length 2, {} is the message and x stays unread. A length of zero or over the limit leaves
// {} in the pipe, whereas the largest allowed length is accepted, so its short body is consumed
// and nothing is left.
INSTANTIATE_TEST_SUITE_P(
    Frames, ReadNativeMessageReads,
    testing::Values(
        IncomingFrame{"WholeFrameBeforeTheNext", frame("{}") + frame("[]"), "{}", frame("[]")},
        IncomingFrame{"LengthIsLittleEndian", std::string("\x02\x00\x00\x00{}x", 7), "{}", "x"},
        IncomingFrame{"ZeroLength", lengthField(0) + "{}", std::nullopt, "{}"},
        IncomingFrame{"LengthOverTheLimit", lengthField(MAX_NATIVE_MESSAGE_BYTES + 1) + "{}",
                      std::nullopt, "{}"},
        IncomingFrame{"LargestLengthWithAShortBody", lengthField(MAX_NATIVE_MESSAGE_BYTES) + "{}",
                      std::nullopt, ""},
        IncomingFrame{"FieldCutShort", std::string("\x02\x00", 2), std::nullopt, ""},
        IncomingFrame{"EmptyInput", "", std::nullopt, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Atomic because the handler runs on the reader thread while the test thread resets and reads the
// count.
std::atomic<int> signalsCaught{0};
void countSignal(int) { signalsCaught.fetch_add(1); }

// A handler without SA_RESTART makes a blocked read fail with EINTR; the
// request being read must not be lost to it.
TEST(ReadExact, SignalWhileWaitingLosesNothing) {
  struct sigaction action {};
  action.sa_handler = countSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  // A signal's handler belongs to the whole process, so the earlier one is kept here and put back
  // after the join.
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);
  signalsCaught = 0;

  Pipe pipe;
  std::optional<std::string> got;
  std::thread reader([&] { got = readExact(4, pipe.readEnd()); });
  // Several signals spaced out make it likely that one lands while the reader is blocked with
  // nothing read. The one sent after "ab" lands when half of the value is already held.
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ::pthread_kill(reader.native_handle(), SIGUSR1);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  pipe.write("ab");
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ::pthread_kill(reader.native_handle(), SIGUSR1);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  pipe.write("cd");
  reader.join();
  ::sigaction(SIGUSR1, &previous, nullptr);

  EXPECT_GT(signalsCaught.load(), 0);
  EXPECT_EQ(got, "abcd");
}

// field is spelled out as raw bytes instead of being built by lengthField, so the byte order is
// checked independently.
struct FramedLength {
  const char* name;
  std::string message;
  std::string field;
};

void PrintTo(const FramedLength& row, std::ostream* out) { *out << row.name; }

class WriteNativeMessageFrames : public testing::TestWithParam<FramedLength> {};

TEST_P(WriteNativeMessageFrames, WithALittleEndianLengthField) {
  StandardOutputToPipe out;
  writeNativeMessage(GetParam().message);
  EXPECT_EQ(out.finish(), GetParam().field + GetParam().message);
}

// The first message has 24 bytes, 0x18. 256 is 0x100, so its 1 belongs in the second byte.
INSTANTIATE_TEST_SUITE_P(
    Lengths, WriteNativeMessageFrames,
    testing::Values(FramedLength{"ErrorReply", R"({"ok":false,"error":"x"})", {"\x18\x00\x00\x00", 4}},
                    FramedLength{"TwoHundredFiftySix", std::string(256, 'a'), {"\x00\x01\x00\x00", 4}},
                    FramedLength{"Empty", "", {"\x00\x00\x00\x00", 4}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WriteNativeMessage, FailedMessageWriteDropsTheRestAndTheNextFrameIsWhole) {
  StandardOutputToPipe out;
  // Fill the pipe so that only a length field still fits: the first write of
  // the message then fails (EAGAIN on a non-blocking pipe).
  ASSERT_EQ(::fcntl(STDOUT_FILENO, F_SETFL, ::fcntl(STDOUT_FILENO, F_GETFL) | O_NONBLOCK), 0);
  const int capacity = ::fcntl(out.readEnd(), F_GETPIPE_SZ);
  ASSERT_GT(capacity, 4);
  // With a capacity of 65536, say, the filler has 65532 bytes and exactly four stay free.
  const std::string filler(static_cast<std::size_t>(capacity - 4), 'f');
  ASSERT_EQ(::write(STDOUT_FILENO, filler.data(), filler.size()), static_cast<ssize_t>(filler.size()));

  // 100 bytes is below PIPE_BUF, so the kernel takes the message whole or not at all; with the
  // pipe full the write fails without leaving a part behind.
  writeNativeMessage(std::string(100, 'm'));

  std::string drained(static_cast<std::size_t>(capacity) + 1, '\0');
  const ssize_t got = ::read(out.readEnd(), drained.data(), drained.size());
  ASSERT_EQ(got, capacity);
  drained.resize(static_cast<std::size_t>(got));
  EXPECT_EQ(drained, filler + lengthField(100));

  // The pipe is empty and blocking again, so the second frame has room; any leftover m bytes would
  // show up in front of it.
  ASSERT_EQ(::fcntl(STDOUT_FILENO, F_SETFL, ::fcntl(STDOUT_FILENO, F_GETFL) & ~O_NONBLOCK), 0);
  writeNativeMessage(R"({"ok":true})");
  EXPECT_EQ(out.finish(), frame(R"({"ok":true})"));
}

// Even where SIGPIPE keeps its default action, a reader that has gone must end
// the write quietly and leave no SIGPIPE behind.
TEST(WriteNativeMessageDeathTest, ClosedStandardOutputDoesNotKillTheProcess) {
  // This style runs the test binary anew for the child, so the changes to signals and descriptors
  // stay out of this process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child reports through its exit status: 0 when both writes returned, 2 when SIGPIPE is left
  // pending or blocked. Death by the signal is not an exit and fails the test as well. Closing
  // both ends of the Pipe leaves descriptor 1 writing to a pipe without a reader.
  EXPECT_EXIT(
      {
        std::signal(SIGPIPE, SIG_DFL);
        Pipe pipe;
        ::dup2(pipe.writeEnd(), STDOUT_FILENO);
        pipe.closeWrite();
        pipe.closeRead();
        writeNativeMessage(R"({"ok":false,"error":"x"})");
        writeNativeMessage(std::string(100000, 'a'));
        sigset_t pending;
        sigemptyset(&pending);
        sigpending(&pending);
        sigset_t blocked;
        pthread_sigmask(SIG_BLOCK, nullptr, &blocked);
        std::_Exit(sigismember(&pending, SIGPIPE) || sigismember(&blocked, SIGPIPE) ? 2 : 0);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace lumaglot
