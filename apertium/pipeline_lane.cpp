/*
 * Runs one Apertium pipeline as a queue: texts go in framed by a marker and a NUL, and replies are
 * matched to them in order. send() queues the texts and their stream, writeStreams() writes it,
 * and readReplies() cuts the output at the NULs for deliver(), which answers the head text's call
 * and gives the next head its deadline. Writing and reading are separate coroutines, since full
 * pipes could otherwise block both ends. Program exits, pipe errors, wrong markers and missed
 * deadlines meet in fail(), which reports to the owner once. The strand takes the place of locks.
 */
#include "apertium/pipeline_lane.h"

#include <algorithm>
#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cassert>
#include <cstdio>
#include <optional>
#include <utility>

#include "apertium/apertium_stream.h"
#include "wire/unicode_text.h"

namespace lumaglot {

namespace {

constexpr std::size_t ERROR_TAIL_BYTES = 2048;
constexpr std::size_t READ_CHUNK_BYTES = 65536;
// How long a failed pipeline's programs get for their last words to reach
// the error log and for their exits to be seen.
constexpr std::chrono::milliseconds SETTLE_TIME{100};

// Apertium passes bracketed blanks through untranslated, so the marker comes out behind its
// translation. The whole block is compared, so marker 1 is not taken for marker 11.
std::string markerBlock(std::uint64_t marker) { return "[lumaglot:" + std::to_string(marker) + "]"; }

// A NUL inside a text would end its frame early and make two replies of one text, the first
// without the marker.
std::string withoutNUL(std::string_view text) {
  std::string result(text);
  result.erase(std::remove(result.begin(), result.end(), '\0'), result.end());
  return result;
}

// The empty blank keeps lt-proc -z from dropping a final '.' or hanging on a
// segment that ends in '$'.
void appendText(std::string& stream, const SentText& text, std::uint64_t marker) {
  if (text.format() == TextFormat::html) {
    stream += deformatHTML(text.fragment());
  } else {
    stream += deformatText(withoutNUL(text.sourceText()));
  }
  stream += "[]";
  // With marker 7 the frame ends in [][lumaglot:7] and a NUL; unwrapReply() looks for the marker
  // at the very end.
  stream += markerBlock(marker);
  stream += '\0';
}

// A reply is the text's translation, the empty blank and the marker; the
// translation back in the text's format, or empty when the marker is not
// this text's.
std::optional<std::string> unwrapReply(std::string_view reply, const SentText& text) {
  // A reply that ends in marker 8 while text 7 is at the head gives an empty optional. An empty
  // string inside the optional still counts as an answer.
  const std::string block = markerBlock(text.marker);
  if (!reply.ends_with(block)) return std::nullopt;
  reply.remove_suffix(block.size());
  if (reply.ends_with("[]")) reply.remove_suffix(2);
  if (text.format() == TextFormat::html) return reformatHTML(reply, text.fragment());
  return reformatText(reply);
}

}  // namespace

// With the default settings, a text of cost 50000 and no measured rate gets 4 * 1000 * 50000 /
// 10000 = 20000 ms above the floor: 25 seconds once the pipeline has answered, 50 before that.
std::chrono::milliseconds ReplyDeadline::forText(std::size_t cost, std::optional<double> measuredBytesPerSecond,
                                                 bool started) const {
  double rate = measuredBytesPerSecond.value_or(static_cast<double>(bytesPerSecond));
  // The lower bound of 1 keeps the divisor off zero. The inner max keeps the upper bound from
  // falling below it, where std::clamp is undefined.
  rate = std::clamp(rate, 1.0, static_cast<double>(std::max<std::size_t>(fastestBytesPerSecond, 1)));
  const auto allowed = std::chrono::milliseconds(static_cast<std::int64_t>(SAFETY * 1000.0 * cost / rate));
  return (started ? floor : std::max(floor, startUp)) + allowed;
}

// pipeline must stay the first member: members are initialised in order of declaration, and the
// descriptors take their pipe ends from it.
struct PipelineLane::Pipes {
  Pipes(const std::vector<ModeCommand>& commands, const SessionStrand& strand, std::function<void()> onExit)
      : pipeline(std::make_shared<ApertiumPipeline>(commands, strand, std::move(onExit))),
        input(strand, pipeline->takeInput()),
        output(strand, pipeline->takeOutput()),
        errors(strand, pipeline->takeErrors()),
        watchdog(strand) {}

  const std::shared_ptr<ApertiumPipeline> pipeline;
  asio::posix::stream_descriptor input;
  asio::posix::stream_descriptor output;
  asio::posix::stream_descriptor errors;
  std::deque<std::string> writes;  // streams not written yet, oldest first
  bool writing = false;            // a writer coroutine is at work
  std::string pending;             // output read past the last reply
  std::array<char, READ_CHUNK_BYTES> chunk{};
  std::array<char, 1024> errorChunk{};
  std::string errorTail;  // the programs' standard error, last few KB
  asio::steady_timer watchdog;
};

PipelineLane::PipelineLane(const SessionStrand& strand, std::weak_ptr<LaneOwner> owner, ReplyDeadline deadline)
    : strand(strand), owner(std::move(owner)), deadline(deadline), lastText(Clock::now()) {}

PipelineLane::~PipelineLane() = default;

// The exit callback holds a weak pointer, because the lane owns the pipeline that receives it and
// a strong one could keep both alive for ever.
std::shared_ptr<PipelineLane> PipelineLane::spawn(const std::vector<ModeCommand>& commands,
                                                  const SessionStrand& strand, std::weak_ptr<LaneOwner> owner,
                                                  ReplyDeadline deadline) {
  std::shared_ptr<PipelineLane> lane(new PipelineLane(strand, std::move(owner), deadline));
  // An exit before begin() is seen again by the reader, once it runs.
  auto onExit = [weak = std::weak_ptr<PipelineLane>(lane)] {
    if (std::shared_ptr<PipelineLane> self = weak.lock(); self && self->begun) {
      self->fail("a program of the pipeline ended.", true);
    }
  };
  lane->pipes = std::make_unique<Pipes>(commands, strand, std::move(onExit));
  return lane;
}

// begun is set before the probe goes out, since send() asserts it. The probe takes marker 0 and
// costs nothing, so its deadline is the start-up time alone, 30 seconds by default.
void PipelineLane::begin() {
  assert(onStrand());
  begun = true;
  lastText = Clock::now();
  asio::co_spawn(strand, readReplies(shared_from_this()), asio::detached);
  asio::co_spawn(strand, collectErrors(shared_from_this()), asio::detached);
  send({SentText{}});
}

// The texts share one stream but enter the queue one by one, in the same order, which deliver()
// relies on. On a broken lane they are dropped without being queued, so takeUnanswered() does not
// return them.
void PipelineLane::send(std::vector<SentText> texts) {
  assert(onStrand() && begun);
  if (broken || texts.empty()) return;
  const bool wasIdle = sent.empty();
  std::string stream;
  for (SentText& text : texts) {
    text.marker = nextMarker++;
    appendText(stream, text, text.marker);
    load += text.cost;
    sent.push_back(std::move(text));
  }
  pipes->writes.push_back(std::move(stream));
  // Two writers could mix their bytes in the pipe. The flag is set here and not in the coroutine,
  // so a second send() before the writer first runs does not start another; a running writer finds
  // the new stream itself.
  if (!pipes->writing) {
    pipes->writing = true;
    asio::co_spawn(strand, writeStreams(shared_from_this()), asio::detached);
  }
  // A queue that already has a head keeps its running deadline, which arming again would put off
  // with each send().
  if (wasIdle) {
    queuedSince = Clock::now();
    armWatchdog();
  }
}

std::deque<SentText> PipelineLane::takeUnanswered() {
  assert(onStrand());
  load = 0;
  return std::exchange(sent, {});
}

// broken is set first: closing the pipes ends pending reads and writes with errors, which the
// coroutines keep quiet about only when they find it set.
void PipelineLane::close() {
  assert(onStrand());
  broken = true;
  asio::error_code ignored;
  pipes->input.close(ignored);
  pipes->output.close(ignored);
  pipes->errors.close(ignored);
  pipes->watchdog.cancel();
  pipes->pipeline->kill();
}

bool PipelineLane::programEnded() const { return !pipes->pipeline->describeExits().empty(); }
bool PipelineLane::failed() const { return broken; }
bool PipelineLane::idle() const { return sent.empty(); }
bool PipelineLane::answered() const { return warm; }
std::size_t PipelineLane::queuedCost() const { return load; }
std::size_t PipelineLane::textsAnswered() const { return answeredCount; }
PipelineLane::Clock::time_point PipelineLane::idleSince() const { return lastText; }
PipelineLane::Clock::time_point PipelineLane::busySince() const { return queuedSince; }
std::shared_ptr<ApertiumPipeline> PipelineLane::processes() const { return pipes->pipeline; }

void PipelineLane::deliver(std::string_view reply) {
  std::optional<std::string> text;
  if (!sent.empty()) text = unwrapReply(reply, sent.front());
  if (!text) {
    fail("Apertium's replies fell out of step with the texts sent.", false);
    return;
  }
  SentText answeredText = std::move(sent.front());
  sent.pop_front();
  load -= answeredText.cost;
  // The first reply, the probe's, is not measured, since its time includes the programs' loading.
  // headSince is read here before armWatchdog() resets it.
  if (warm) {
    // Replies read in one chunk share the time of the first: the sums, not
    // each reply, give the rate.
    constexpr double DECAY = 0.9;
    const std::chrono::duration<double> took = Clock::now() - headSince;
    // From empty sums, two replies of cost 1000 that took 0.1 and 0 seconds give 1900 / 0.09,
    // about 21000 bytes per second.
    costWeight = costWeight * DECAY + static_cast<double>(answeredText.cost);
    secondsWeight = secondsWeight * DECAY + took.count();
  }
  warm = true;
  // The probe has no call and is not counted. A text whose call has already finished is counted,
  // though answer() drops its translation.
  if (answeredText.call) {
    ++answeredCount;
    answeredText.call->answer(answeredText.index, std::move(*text));
  }
  armWatchdog();
  if (sent.empty()) lastText = Clock::now();
  if (std::shared_ptr<LaneOwner> session = owner.lock()) session->laneAnswered(*this);
}

// One fault often shows in several places, such as an exit and an end of output; the first to
// arrive is reported and the others return at broken. The pipes stay open until close(), so
// collectErrors() can still gather text for failureMessage().
void PipelineLane::fail(std::string what, bool died) {
  assert(onStrand());
  if (broken) return;
  broken = true;
  pipes->watchdog.cancel();
  if (std::shared_ptr<LaneOwner> session = owner.lock()) session->laneFailed(shared_from_this(), std::move(what), died);
}

// The head of the queue gets its deadline from now. A reply that misses it
// is a hang, which the session treats as a death.
void PipelineLane::armWatchdog() {
  // Cancelling a timer does not recall a handler already queued with success. Such a handler finds
  // a newer generation and returns, so it cannot fail the lane over a head that was answered in
  // time.
  const std::uint64_t generation = ++watchGeneration;
  headSince = Clock::now();
  if (sent.empty()) {
    pipes->watchdog.cancel();
    return;
  }
  std::optional<double> rate;
  if (secondsWeight > 0) rate = costWeight / secondsWeight;
  const std::chrono::milliseconds allowed = deadline.forText(sent.front().cost, rate, warm);
  pipes->watchdog.expires_after(allowed);
  pipes->watchdog.async_wait([weak = weak_from_this(), generation, allowed](const asio::error_code& error) {
    std::shared_ptr<PipelineLane> lane = weak.lock();
    if (error || !lane || lane->broken || lane->watchGeneration != generation) return;
    const double seconds = static_cast<double>(allowed.count()) / 1000;
    char shown[32];
    std::snprintf(shown, sizeof shown, "%.1f", seconds);
    lane->fail(std::string("Apertium gave no translation within ") + shown + " seconds.", true);
  });
}

asio::awaitable<std::string> PipelineLane::failureMessage(std::shared_ptr<PipelineLane> lane, std::string what) {
  asio::steady_timer pause(lane->strand, SETTLE_TIME);
  asio::error_code ignored;
  co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  std::string message = "The Apertium translation failed: " + what;
  const std::string exits = lane->pipes->pipeline->describeExits();
  if (!exits.empty()) message += " (" + exits + ")";
  // The view is taken after the pause, and nothing suspends from here on, so collectErrors()
  // cannot change the string under it.
  std::string_view said = lane->pipes->errorTail;
  if (said.size() > ERROR_TAIL_BYTES) said.remove_prefix(said.size() - ERROR_TAIL_BYTES);
  // The cut may have landed inside a character: start at the next one.
  while (!said.empty() && (static_cast<unsigned char>(said.front()) & 0xC0) == 0x80) said.remove_prefix(1);
  while (!said.empty() && (said.back() == '\n' || said.back() == ' ')) said.remove_suffix(1);
  if (!said.empty()) message += " Its programs said: " + std::string(said);
  co_return oneLine(message);
}

asio::awaitable<void> PipelineLane::writeStreams(std::shared_ptr<PipelineLane> lane) {
  Pipes& pipes = *lane->pipes;
  while (!pipes.writes.empty() && !lane->broken) {
    // asio::buffer() does not own its bytes, so the coroutine keeps the stream until the write is
    // over.
    const std::string stream = std::move(pipes.writes.front());
    pipes.writes.pop_front();
    asio::error_code error;
    co_await asio::async_write(pipes.input, asio::buffer(stream), asio::redirect_error(asio::use_awaitable, error));
    if (error && !lane->broken) lane->fail("the pipeline stopped reading (" + error.message() + ").", true);
  }
  pipes.writing = false;
}

asio::awaitable<void> PipelineLane::readReplies(std::shared_ptr<PipelineLane> lane) {
  Pipes& pipes = *lane->pipes;
  for (;;) {
    asio::error_code error;
    const std::size_t n =
        co_await pipes.output.async_read_some(asio::buffer(pipes.chunk), asio::redirect_error(asio::use_awaitable, error));
    if (lane->broken) co_return;
    if (error) {
      lane->fail(error == asio::error::eof ? std::string("the pipeline ended its output.")
                                           : "the pipeline could not be read (" + error.message() + ").",
                 true);
      co_return;
    }
    std::string& pending = pipes.pending;
    // Earlier bytes are known to hold no NUL, so the search starts at the new ones. With "abc"
    // pending and "d", NUL, "ef", NUL, "g" read, from is 3, "abcd" and "ef" are delivered, and the
    // first 8 bytes are erased, leaving "g".
    std::size_t from = pending.size();
    pending.append(pipes.chunk.data(), n);
    std::size_t start = 0;
    for (std::size_t end; (end = pending.find('\0', from)) != std::string::npos; from = start) {
      lane->deliver(std::string_view(pending).substr(start, end - start));
      if (lane->broken) co_return;
      start = end + 1;
    }
    pending.erase(0, start);
  }
}

asio::awaitable<void> PipelineLane::collectErrors(std::shared_ptr<PipelineLane> lane) {
  Pipes& pipes = *lane->pipes;
  for (;;) {
    asio::error_code error;
    // Reading goes on after a failure, for the programs' last words and so that none of them
    // blocks on a full error pipe.
    const std::size_t n = co_await pipes.errors.async_read_some(asio::buffer(pipes.errorChunk),
                                                                asio::redirect_error(asio::use_awaitable, error));
    std::string& tail = pipes.errorTail;
    tail.append(pipes.errorChunk.data(), n);
    if (tail.size() > 2 * ERROR_TAIL_BYTES) tail.erase(0, tail.size() - ERROR_TAIL_BYTES);
    if (!error) continue;
    // Every program has closed its standard error: they have all ended.
    if (!lane->broken) lane->fail("the pipeline's programs ended.", true);
    co_return;
  }
}

}  // namespace lumaglot
