// A translation session on one running Apertium pipeline, started once and
// kept for every call: each text goes in as its stream form, an empty blank,
// a marker block and a NUL (null flush), and its translation is what comes
// out before the next NUL. A call writes all its texts and reads the replies
// as they come (one writer, one reader), so every program of the pipeline is
// busy at once. Overlapping calls are served one after the other in arrival
// order. Each reply must end with its own text's marker; a reply out of step,
// a program that exits or a reply that misses its deadline fails the call,
// and every later call, with a std::runtime_error.
//
// NUL characters are removed from a text before it is sent: they carry no
// meaning in a translation and would end the text early in the pipeline.
//
// All state lives on the session's strand; translations() may be called from
// any executor. Releasing the last reference closes the pipes and kills and
// reaps every program.
#pragma once

#include <sys/types.h>

#include <asio/any_io_executor.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "apertium/apertium_pipeline.h"
#include "apertium/mode_file.h"
#include "engine/translation_engine.h"

namespace lumaglot {

// How long a reply may take: base plus the text's size at rate. Generous, as
// Apertium does about 150 KB/s per pipeline, less on a busy machine.
struct ReplyDeadline {
  std::chrono::milliseconds base{30000};
  std::size_t bytesPerSecond = 10000;

  std::chrono::milliseconds forText(std::size_t bytes) const;
};

class ApertiumSession : public TranslationSession, public std::enable_shared_from_this<ApertiumSession> {
 public:
  // Starts the pipeline (commands as parseModeFile gives them); throws
  // std::runtime_error when a program cannot be started.
  static std::shared_ptr<ApertiumSession> start(const std::vector<ModeCommand>& commands,
                                                asio::any_io_executor executor,
                                                ReplyDeadline deadline = {});
  ApertiumSession(const ApertiumSession&) = delete;
  ApertiumSession& operator=(const ApertiumSession&) = delete;
  ~ApertiumSession() override;

  asio::awaitable<std::vector<TranslationResponse>> translations(std::vector<TranslationRequest> requests) override;

  std::vector<pid_t> processIds() const;

 private:
  struct ErrorLog;  // the programs' standard error, last few KB

  ApertiumSession(const std::vector<ModeCommand>& commands, asio::any_io_executor executor, ReplyDeadline deadline);
  static asio::awaitable<std::vector<TranslationResponse>> serve(std::shared_ptr<ApertiumSession> self,
                                                                 std::vector<TranslationRequest> requests);
  static asio::awaitable<void> collectErrors(std::shared_ptr<ErrorLog> log);
  static asio::awaitable<void> writeStream(std::shared_ptr<ApertiumSession> self, std::string stream);
  asio::awaitable<void> waitForTurn();
  void endTurn();
  asio::awaitable<std::string> readReply(std::chrono::milliseconds allowed);
  asio::awaitable<void> writerFinished();
  std::string failureMessage(const std::string& what);

  asio::strand<asio::any_io_executor> strand;
  ReplyDeadline deadline;
  ApertiumPipeline pipeline;
  asio::posix::stream_descriptor input;
  asio::posix::stream_descriptor output;
  std::shared_ptr<ErrorLog> errorLog;
  std::string pending;  // output read past the last reply
  std::uint64_t nextMarker = 0;
  bool busy = false;
  std::deque<std::shared_ptr<asio::steady_timer>> waiting;  // calls waiting for their turn, oldest first
  std::string failure;  // set once a call failed: every later call fails with it
  // The writer of the call being served runs beside its reader. Deadlines and
  // write failures wake the reader by cancelling its read (a whole-descriptor
  // cancel; no per-operation cancellation of descriptor reads).
  bool writing = false;
  std::string writeError;
  asio::steady_timer writerDone;
  asio::steady_timer watchdog;
  std::uint64_t readGeneration = 0;
  bool timedOut = false;
  friend struct TurnGuard;
};

}  // namespace lumaglot
