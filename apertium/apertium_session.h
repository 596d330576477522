// A translation session on up to `pipelines` running Apertium pipelines of
// one mode. Each text goes into a pipeline as its stream form, an empty blank,
// a marker block and a NUL (null flush), and its translation is what comes out
// before the next NUL. Calls stream: a call's texts are written as soon as it
// arrives, behind the texts already in the pipelines, and each pipeline keeps
// the queue of texts it has been sent, so replies are handed to their calls in
// order. A reply must end with its own text's marker.
//
// Pipelines: the first starts with the session; the others start when a call
// brings more than a few kilobytes or finds every running pipeline busy. A
// call's texts are spread by bytes over the running pipelines, each text to
// the one with the fewest bytes queued, so the parts finish together; a
// pipeline that has not answered yet counts as holding its start-up's worth.
// A pipeline that has had no text for `idleTime` is stopped; the next call
// starts it again.
//
// Faults touch only the pipeline they happen in. A program that ends is
// noticed when it ends (its exit, or the end of the pipeline's output or
// standard error), not when the next call comes: the pipeline is stopped and
// reaped, a fresh one starts in the background, and each call whose texts
// were in it is sent once more, to the fresh one. A reply out of step or one
// that misses its deadline fails its own call and sends the others again. A
// call that fails a second time fails with a std::runtime_error. Starts are
// bounded: after 3 failed starts (a program that cannot be spawned, or a
// pipeline that ends before its first answer) within a minute, calls that need
// a start fail at once with the start error for 30 seconds.
//
// NUL characters are removed from a text before it is sent: they carry no
// meaning in a translation and would end the text early in the pipeline.
//
// All state lives on the session's strand; translations() may be called from
// any executor, processIds() from any thread. Releasing the last reference
// kills every program at once; the pipes close and the programs are reaped on
// the strand, never by waiting.
#pragma once

#include <sys/types.h>

#include <asio/any_io_executor.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <vector>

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

struct SessionSettings {
  std::size_t pipelines = 1;  // at most this many pipelines of the mode, at least one
  std::chrono::milliseconds idleTime{std::chrono::seconds(300)};  // zero: never stopped
  ReplyDeadline deadline;
};

class ApertiumSession : public TranslationSession {
 public:
  // Starts the first pipeline (commands as parseModeFile gives them); throws
  // std::runtime_error when a program cannot be started.
  static std::shared_ptr<ApertiumSession> start(const std::vector<ModeCommand>& commands,
                                                asio::any_io_executor executor, SessionSettings settings = {});
  ApertiumSession(const ApertiumSession&) = delete;
  ApertiumSession& operator=(const ApertiumSession&) = delete;
  ~ApertiumSession() override;

  asio::awaitable<std::vector<TranslationResponse>> translations(std::vector<TranslationRequest> requests) override;

  // The programs of every running pipeline, by pipeline (an empty list for a
  // stopped one), and all of them in one list.
  std::vector<std::vector<pid_t>> pipelineProcessIds() const;
  std::vector<pid_t> processIds() const;

  struct Core;  // the pipelines and the calls in them, on the strand

 private:
  explicit ApertiumSession(std::shared_ptr<Core> core);
  std::shared_ptr<Core> core;
};

}  // namespace lumaglot
