// Where a session's texts go among its pipelines, and what becomes of the
// texts of a pipeline that failed. Pure rules over loads (bytes queued, with
// a fixed cost per text), so the session only applies them.
//
// A call's texts are spread by bytes (an HTML text's markup at a fraction of
// its bytes, MARKUP_SHARE): each text to the pipeline with the
// least load, counting what the call itself has put there, so the parts
// finish together; a pipeline that has not answered yet counts as holding
// its start-up's worth. A call that brings more than SPREAD_BYTES starts the
// session's other pipelines first; one that finds every running pipeline busy
// (for BUSY_TIME) starts one more.
// The unanswered texts of a pipeline that died go again, once, in their
// order, to the least loaded pipeline that runs (or to a fresh one when none
// runs): a text that meets a second death fails its call. A reply out of
// step is the fault of the text it belongs to: that text's call fails.
#pragma once

#include <chrono>
#include <cstddef>
#include <vector>

namespace lumaglot {

// Beside its bytes, each text costs its pipeline a round of flushes through
// every program: about as much as this many bytes of text.
inline constexpr std::size_t TEXT_COST_BYTES = 64;
// A pipeline that has not answered yet counts as holding this much: about
// what one translates in the 50 ms its programs take to load.
inline constexpr std::size_t START_COST_BYTES = 8192;
// A call that brings more than this starts the session's other pipelines.
inline constexpr std::size_t SPREAD_BYTES = 8192;
// A running pipeline counts as busy, for starting the others, once it has
// answered and then held texts for this long without a break: a queue that
// clears sooner (the few calls of one page's request) is gone before a new
// pipeline would have loaded, while a steady stream of calls keeps it.
inline constexpr std::chrono::milliseconds BUSY_TIME{100};

// Markup passes every program as blanks (tags in superblanks, elements in
// the word-bound blanks of their words): per byte of a fragment's markup the
// pipeline works a sixteenth to a fortieth of what it works per byte of its
// text (instruction counts of spa-eng and eng-spa on man pages and the
// Python policy as HTML and as plain text). Counted whole, a fragment's
// links would put its pipeline behind the others. An eighth keeps the reply
// deadline, which grows with the cost, on the safe side.
inline constexpr std::size_t MARKUP_SHARE = 8;

inline std::size_t textCost(std::size_t bytes, std::size_t markupBytes = 0) {
  return bytes + markupBytes / MARKUP_SHARE + TEXT_COST_BYTES;
}

// A running pipeline's load as placement counts it.
inline std::size_t placementLoad(std::size_t queued, bool answered) {
  return queued + (answered ? 0 : START_COST_BYTES);
}

// How many of the notRunning pipelines a call of this cost starts: all of
// them for a large call, one when every running pipeline is busy (a stream
// grows the session a pipeline at a time, each new one first answering and
// then being kept busy itself, so a stream that two keep up with never loads
// four), none otherwise.
std::size_t pipelinesToStart(std::size_t callCost, bool everyRunningPipelineBusy, std::size_t notRunning);

// Whether a running pipeline counts as busy for that: holding texts of calls
// (a probe costs nothing) since heldFor, having answered before.
bool busyForSpreading(std::size_t queuedCost, bool answered, std::chrono::steady_clock::duration heldFor);

// For each text cost, the index (into loads) of the pipeline it goes to.
// loads is not empty.
std::vector<std::size_t> placeTexts(std::vector<std::size_t> loads, const std::vector<std::size_t>& costs);

// The index of the least load; the first of equals. loads is not empty.
std::size_t leastLoaded(const std::vector<std::size_t>& loads);

// What becomes of an unanswered text of a pipeline that failed.
enum class TextFate { sendAgain, failCall };
struct FailedText {
  bool blamed = false;      // the pipeline failed on this very text (a reply out of step)
  bool sentBefore = false;  // it already went round once after a failure
};
TextFate fateOf(FailedText text);

}  // namespace lumaglot
