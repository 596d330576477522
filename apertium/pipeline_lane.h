// One running pipeline of a session and what is in it: its programs, our ends
// of its pipes, the queue of texts sent and not answered yet (each framed as
// its stream form, an empty blank, a marker block of its own and a NUL), and
// the coroutines that write, read and gather the programs' standard error.
// A reply is what comes out before the next NUL; it must end with the marker
// of the text at the head of the queue, and is handed to that text's call.
//
// Owned by its session (and, while they run, by its own coroutines); runs on
// the session's strand: every member but processes() is called there, which
// debug builds check. The lane tells its owner, on the strand,
// when it answered a text and when it failed: a program ended, the output or
// a pipe broke, a reply fell out of step, or a reply missed its deadline (a
// hang: a stopped or stuck program, treated like a death). After a failure
// the lane does nothing more; its owner takes its unanswered texts and
// closes it.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apertium/apertium_pipeline.h"
#include "apertium/mode_file.h"
#include "apertium/session_call.h"

namespace lumaglot {

// How long the reply at the head of a pipeline's queue may take, from when
// the text became the head: its bytes at the pipeline's rate, SAFETY times
// over, above a floor. So a stopped program is noticed within seconds, while
// a long text has the time it needs. The rate is the one measured on the
// pipeline's replies, but never above fastestBytesPerSecond (a rate measured
// on short texts would promise too much for a long one), and
// bytesPerSecond until one is measured. Before the pipeline's first answer,
// while its programs load, the floor is startUp.
struct ReplyDeadline {
  static constexpr std::size_t SAFETY = 4;
  std::chrono::milliseconds floor{5000};
  std::chrono::milliseconds startUp{30000};
  std::size_t bytesPerSecond = 10000;
  std::size_t fastestBytesPerSecond = 150000;

  std::chrono::milliseconds forText(std::size_t cost, std::optional<double> measuredBytesPerSecond,
                                    bool started) const;
};

class PipelineLane;

// What a lane tells the session that owns it; on the strand.
class LaneOwner {
 public:
  virtual ~LaneOwner() = default;
  // The lane answered a text (its queue may now be empty).
  virtual void laneAnswered(PipelineLane& lane) = 0;
  // The lane failed; what says how. died: a program ended, a pipe broke or
  // a reply missed its deadline (no fault of the texts), otherwise the head
  // text's reply fell out of step.
  virtual void laneFailed(const std::shared_ptr<PipelineLane>& lane, std::string what, bool died) = 0;
};

class PipelineLane : public std::enable_shared_from_this<PipelineLane> {
 public:
  using Clock = std::chrono::steady_clock;

  // Spawns the programs; throws std::runtime_error when one cannot start.
  // May run off the strand, as nothing else reaches the lane before begin().
  static std::shared_ptr<PipelineLane> spawn(const std::vector<ModeCommand>& commands, const SessionStrand& strand,
                                             std::weak_ptr<LaneOwner> owner, ReplyDeadline deadline);
  PipelineLane(const PipelineLane&) = delete;
  PipelineLane& operator=(const PipelineLane&) = delete;
  ~PipelineLane();

  // Starts reading and sends an empty probe text, whose answer shows that the
  // pipeline is up.
  void begin();
  // Frames the texts with markers of their own and queues them behind the
  // texts already sent.
  void send(std::vector<SentText> texts);
  // The texts sent and not answered, oldest first; the queue is empty after.
  std::deque<SentText> takeUnanswered();
  // Kills the programs and closes the pipes; the lane reports nothing more.
  void close();
  // A one-line message for a failure of this lane: what, the programs'
  // exits, and the last of what they wrote to standard error. Waits a moment
  // first, for their last words and exits to come in.
  static asio::awaitable<std::string> failureMessage(std::shared_ptr<PipelineLane> lane, std::string what);
  // True when a program of the lane has ended (whatever showed the fault first).
  bool programEnded() const;

  bool failed() const;
  bool idle() const;                 // nothing sent is waiting for its reply
  bool answered() const;             // has answered a text since it started
  std::size_t queuedCost() const;    // the costs of the texts waiting
  std::size_t textsAnswered() const;  // the calls' texts it has translated
  Clock::time_point idleSince() const;  // when its queue last became empty
  Clock::time_point busySince() const;  // when its queue last stopped being empty

  // Its processes, for processIds() and kill() on any thread.
  std::shared_ptr<ApertiumPipeline> processes() const;

  struct Pipes;  // the programs and our ends of their pipes

 private:
  PipelineLane(const SessionStrand& strand, std::weak_ptr<LaneOwner> owner, ReplyDeadline deadline);
  void deliver(std::string_view reply);
  void fail(std::string what, bool died);
  void armWatchdog();
  static asio::awaitable<void> writeStreams(std::shared_ptr<PipelineLane> lane);
  static asio::awaitable<void> readReplies(std::shared_ptr<PipelineLane> lane);
  static asio::awaitable<void> collectErrors(std::shared_ptr<PipelineLane> lane);
  bool onStrand() const { return strand.running_in_this_thread(); }
  bool begun = false;

  SessionStrand strand;
  const std::weak_ptr<LaneOwner> owner;
  const ReplyDeadline deadline;
  std::unique_ptr<Pipes> pipes;
  bool broken = false;
  std::deque<SentText> sent;  // oldest first
  std::size_t load = 0;       // the costs of sent
  bool warm = false;
  Clock::time_point lastText;
  Clock::time_point queuedSince;
  std::uint64_t nextMarker = 0;
  std::uint64_t watchGeneration = 0;
  Clock::time_point headSince;  // when the head of the queue became the head
  // The rate of its replies: costs and times summed, older replies weighing
  // less.
  double costWeight = 0;
  double secondsWeight = 0;
  std::size_t answeredCount = 0;
};

}  // namespace lumaglot
