// A translation session on up to `pipelines` running Apertium pipelines of
// one mode (apertium/pipeline_lane.h: one pipeline, its pipes and the queue
// of texts in it). Calls stream: a call's texts are written as soon as it
// arrives, behind the texts already in the pipelines, and each pipeline hands
// its replies to their calls in order; translations come back in request
// order.
//
// Pipelines: the first starts with the session; the others start when a call
// brings more than a few kilobytes, and one more each time a call finds every
// running pipeline kept busy (apertium/text_placement.h: BUSY_TIME).
// Texts are placed as apertium/text_placement.h says: spread by bytes over
// the running pipelines, a new call to the least loaded. The first pipeline
// is stopped when it has had no text for `idleTime`, an extra one after
// `extraIdleTime`; the next call starts them again. Extra pipelines start
// only while the memory budget (apertium/memory_budget.h) allows, which may
// also ask the session to stop its idle ones.
//
// Faults touch only the pipeline they happen in. A program that ends is
// noticed when it ends, not when the next call comes, and a program that
// hangs (stopped, or stuck) when its reply misses its deadline
// (apertium/pipeline_lane.h), which is treated as a death: the pipeline is
// killed and reaped, a fresh one starts in the background, and its
// unanswered texts go again, once, to the least loaded pipeline that runs, or
// to a fresh one when none does; a text caught in a second failure fails its
// call with a std::runtime_error. The other pipelines go on untouched. A
// reply out of step fails its own call and sends the others' texts again.
// Starts are bounded by the mode's StartBudget (apertium/start_budget.h):
// while it refuses, calls that need a start fail at once with the start
// error.
//
// Recycling: a pipeline that has translated recycleTexts texts is replaced
// the next time its queue is empty, never while a text is in it (its
// programs' memory grows with use); the fresh one starts before the old one
// stops.
//
// NUL characters are removed from a text before it is sent: they carry no
// meaning in a translation and would end the text early in the pipeline.
// An HTML text goes in the form of its parse (TranslationRequest::fragment);
// translations() parses one, off the strand, only when the caller gave none
// or the text holds a NUL, and sends a malformed one as plain text.
//
// Owned by whoever holds it (the engine hands out shared handles); all state
// lives on the session's strand on the given executor. translations() may be
// called from any executor, processIds() from any thread. Releasing the last
// reference kills every program at once; the pipes close and the programs are
// reaped on the strand, never by waiting.
#pragma once

#include <sys/types.h>

#include <asio/any_io_executor.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <vector>

#include "apertium/memory_budget.h"
#include "apertium/mode_file.h"
#include "apertium/pipeline_lane.h"
#include "apertium/start_budget.h"
#include "engine/translation_engine.h"

namespace lumaglot {

struct SessionSettings {
  std::size_t pipelines = 1;  // at most this many pipelines of the mode, at least one
  std::chrono::milliseconds idleTime{std::chrono::seconds(300)};  // zero: never stopped
  ReplyDeadline deadline = {};
  // A pipeline that has translated this many texts is replaced when it is
  // next idle; zero: never.
  std::size_t recycleTexts = 0;
  // The budget over all sessions that extra pipelines start under; none:
  // no bound.
  std::shared_ptr<MemoryBudget> memoryBudget = nullptr;
  // How long an extra pipeline (beyond the first) is kept without a text;
  // the first keeps idleTime.
  std::chrono::milliseconds extraIdleTime{std::chrono::seconds(30)};
};

class ApertiumSession : public TranslationSession {
 public:
  // Starts the first pipeline (commands as withWordBoundBlanks(parseModeFile) gives them); throws
  // std::runtime_error when a program cannot be started or the budget
  // refuses a start. Without a budget the session has one of its own.
  static std::shared_ptr<ApertiumSession> start(const std::vector<ModeCommand>& commands,
                                                asio::any_io_executor executor, SessionSettings settings = {},
                                                std::shared_ptr<StartBudget> budget = nullptr);
  ApertiumSession(const ApertiumSession&) = delete;
  ApertiumSession& operator=(const ApertiumSession&) = delete;
  ~ApertiumSession() override;

  asio::awaitable<std::vector<TranslationResponse>> translations(std::vector<TranslationRequest> requests) override;

  // The programs of every running pipeline, by pipeline (an empty list for a
  // stopped one), and all of them in one list.
  std::vector<std::vector<pid_t>> pipelineProcessIds() const;
  std::vector<pid_t> processIds() const;

  struct Core;  // the lanes and the calls in them, on the strand

 private:
  explicit ApertiumSession(std::shared_ptr<Core> core);
  std::shared_ptr<Core> core;
};

}  // namespace lumaglot
