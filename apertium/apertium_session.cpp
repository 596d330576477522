#include "apertium/apertium_session.h"

#include <malloc.h>

#include <algorithm>
#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "apertium/apertium_pipeline.h"
#include "apertium/apertium_stream.h"
#include "wire/unicode_text.h"

namespace lumaglot {

namespace {

using Clock = std::chrono::steady_clock;
using Strand = asio::strand<asio::any_io_executor>;

constexpr std::size_t ERROR_TAIL_BYTES = 2048;
constexpr std::size_t READ_CHUNK_BYTES = 65536;
// Beside its bytes, each text costs its pipeline a round of flushes through
// every program: about as much as this many bytes of text.
constexpr std::size_t TEXT_COST_BYTES = 64;
// A pipeline that has not answered yet counts as holding this much: about
// what one translates in the 50 ms its programs take to load.
constexpr std::size_t START_COST_BYTES = 8192;
// A call that brings more than this starts the session's other pipelines.
constexpr std::size_t SPREAD_BYTES = 8192;
// How long a failed pipeline's programs get for their last words to reach
// the error log and for their exits to be seen.
constexpr std::chrono::milliseconds SETTLE_TIME{100};
// Restarts are bounded: this many failed starts within the window, and calls
// fail at once with the start error for the pause that follows.
constexpr std::size_t MAX_FAILED_STARTS = 3;
constexpr std::chrono::seconds FAILED_START_WINDOW{60};
constexpr std::chrono::seconds START_PAUSE{30};

std::string markerBlock(std::uint64_t marker) { return "[lumaglot:" + std::to_string(marker) + "]"; }

std::string withoutNUL(std::string_view text) {
  std::string result(text);
  result.erase(std::remove(result.begin(), result.end(), '\0'), result.end());
  return result;
}

// The empty blank keeps lt-proc -z from dropping a final '.' or hanging on a
// segment that ends in '$'.
void appendText(std::string& stream, std::string_view text, std::uint64_t marker) {
  stream += deformatText(withoutNUL(text));
  stream += "[]";
  stream += markerBlock(marker);
  stream += '\0';
}

// A reply is the text's translation, the empty blank and the marker; the
// translation back in plain text, or empty when the marker is not this text's.
std::optional<std::string> unwrapReply(std::string_view reply, std::uint64_t marker) {
  const std::string block = markerBlock(marker);
  if (!reply.ends_with(block)) return std::nullopt;
  reply.remove_suffix(block.size());
  if (reply.ends_with("[]")) reply.remove_suffix(2);
  return reformatText(reply);
}

// One translations() call: its requests and the translations found so far.
struct Call {
  Call(const Strand& strand, std::vector<TranslationRequest> requests)
      : requests(std::move(requests)),
        texts(this->requests.size()),
        remaining(this->requests.size()),
        done(strand, Clock::time_point::max()) {}

  void finish(std::string error) {
    finished = true;
    failure = std::move(error);
    done.cancel();
  }

  std::vector<TranslationRequest> requests;
  std::vector<std::string> texts;
  std::size_t remaining;
  bool finished = false;
  std::string failure;      // set when the call finished without its translations
  asio::steady_timer done;  // cancelled when it finishes: wakes the caller
};

// A text sent into a pipeline and not answered yet.
struct SentText {
  std::shared_ptr<Call> call;  // null for the probe that shows when the pipeline is up
  std::size_t index = 0;
  std::uint64_t marker = 0;
  std::size_t cost = 0;  // what it adds to its pipeline's load
  std::size_t bytes = 0;
  bool resent = false;  // it was in a pipeline that failed and went to a fresh one
};

std::size_t costOf(const TranslationRequest& request) { return request.sourceText.size() + TEXT_COST_BYTES; }

// One started pipeline: its programs, our ends of its pipes, and what is
// written, read and said there. Its coroutines own it with the lane that
// uses it; once broken, it is nobody's pipeline and its coroutines end.
struct Running {
  Running(std::uint64_t id, const std::vector<ModeCommand>& commands, const Strand& strand,
          std::function<void()> onExit)
      : id(id),
        pipeline(std::make_shared<ApertiumPipeline>(commands, strand, std::move(onExit))),
        input(strand, pipeline->takeInput()),
        output(strand, pipeline->takeOutput()),
        errors(strand, pipeline->takeErrors()),
        watchdog(strand) {}

  void close() {
    broken = true;
    asio::error_code ignored;
    input.close(ignored);
    output.close(ignored);
    errors.close(ignored);
    watchdog.cancel();
    pipeline->kill();
  }

  const std::uint64_t id;
  const std::shared_ptr<ApertiumPipeline> pipeline;
  asio::posix::stream_descriptor input;
  asio::posix::stream_descriptor output;
  asio::posix::stream_descriptor errors;
  bool broken = false;
  std::deque<std::string> writes;  // streams not written yet, oldest first
  bool writing = false;            // a writer coroutine is at work
  std::string pending;             // output read past the last reply
  std::array<char, READ_CHUNK_BYTES> chunk{};
  std::array<char, 1024> errorChunk{};
  std::string errorTail;  // the programs' standard error, last few KB
  asio::steady_timer watchdog;
  std::uint64_t watchGeneration = 0;
};

}  // namespace

std::chrono::milliseconds ReplyDeadline::forText(std::size_t bytes) const {
  return base + std::chrono::milliseconds(bytes * 1000 / std::max<std::size_t>(bytesPerSecond, 1));
}

struct ApertiumSession::Core : std::enable_shared_from_this<Core> {
  struct Lane {
    std::shared_ptr<Running> running;  // null: stopped
    std::deque<SentText> sent;         // oldest first
    std::size_t load = 0;              // the costs of sent
    bool warm = false;                 // has answered since it started
    Clock::time_point lastText;        // when sent last became empty
  };

  Core(const std::vector<ModeCommand>& commands, asio::any_io_executor executor, SessionSettings settings)
      : strand(asio::make_strand(executor)),
        commands(commands),
        settings(settings),
        lanes(std::max<std::size_t>(settings.pipelines, 1)),
        registry(lanes.size()),
        idleTimer(strand) {}

  // Spawns lane i's programs. Off the strand only before anything else can
  // touch the session (in start()).
  std::shared_ptr<Running> makeRunning(std::size_t i) {
    const std::uint64_t id = ++runningCount;
    auto onExit = [weak = weak_from_this(), i, id] {
      if (std::shared_ptr<Core> core = weak.lock()) core->programExited(i, id);
    };
    auto running = std::make_shared<Running>(id, commands, strand, std::move(onExit));
    std::lock_guard lock(registryMutex);
    registry[i] = running->pipeline;
    return running;
  }

  void install(std::size_t i, std::shared_ptr<Running> running) {
    lanes[i] = Lane{};
    lanes[i].running = running;
    lanes[i].lastText = Clock::now();
    asio::co_spawn(strand, readReplies(shared_from_this(), running, i), asio::detached);
    asio::co_spawn(strand, collectErrors(shared_from_this(), running, i), asio::detached);
    std::string probe;
    const std::uint64_t marker = nextMarker++;
    appendText(probe, "", marker);
    SentText probeText;
    probeText.marker = marker;
    send(i, {std::move(probeText)}, std::move(probe));
  }

  // Throws the start error, also at once while starts are paused.
  void startLane(std::size_t i) {
    if (Clock::now() < startsPausedUntil) throw std::runtime_error(startError);
    try {
      install(i, makeRunning(i));
    } catch (const std::runtime_error& e) {
      const std::string message = oneLine(std::string("The Apertium pipeline could not start: ") + e.what());
      startFailed(message);
      throw std::runtime_error(message);
    }
  }

  // A start that failed: the programs could not be spawned, or the pipeline
  // ended before it answered anything.
  void startFailed(const std::string& message) {
    const Clock::time_point now = Clock::now();
    startError = message;
    failedStarts.push_back(now);
    while (!failedStarts.empty() && now - failedStarts.front() > FAILED_START_WINDOW) failedStarts.pop_front();
    if (failedStarts.size() >= MAX_FAILED_STARTS) {
      startsPausedUntil = now + START_PAUSE;
      failedStarts.clear();
    }
  }

  void forget(std::size_t i) {
    lanes[i] = Lane{};
    std::lock_guard lock(registryMutex);
    registry[i].reset();
  }

  // Stops an idle lane's pipeline; the next call that needs it starts another.
  void stopLane(std::size_t i) {
    lanes[i].running->close();
    forget(i);
  }

  std::size_t running() const {
    return static_cast<std::size_t>(std::count_if(lanes.begin(), lanes.end(), [](const Lane& lane) {
      return lane.running != nullptr;
    }));
  }

  static std::size_t loadOf(const Lane& lane) { return lane.load + (lane.warm ? 0 : START_COST_BYTES); }

  // At least one pipeline runs afterwards, or this throws the start error.
  // A large call, or one that finds every running pipeline busy, starts the
  // others.
  void ensurePipelines(std::size_t callCost) {
    if (running() == 0) {
      startLane(0);
    }
    const bool allBusy =
        std::all_of(lanes.begin(), lanes.end(), [](const Lane& lane) { return !lane.running || lane.load > 0; });
    if (callCost <= SPREAD_BYTES && !allBusy) return;
    for (std::size_t i = 0; i < lanes.size(); ++i) {
      if (lanes[i].running) continue;
      try {
        startLane(i);
      } catch (const std::runtime_error&) {
        break;  // the call goes to the pipelines that run
      }
    }
  }

  // Each text to the running pipeline with the least load, counting what
  // this call has already put there.
  void placeCall(const std::shared_ptr<Call>& call) {
    std::size_t callCost = 0;
    for (const TranslationRequest& request : call->requests) callCost += costOf(request);
    ensurePipelines(callCost);
    std::vector<std::size_t> active;
    std::vector<std::size_t> loads;
    for (std::size_t i = 0; i < lanes.size(); ++i) {
      if (!lanes[i].running) continue;
      active.push_back(i);
      loads.push_back(loadOf(lanes[i]));
    }
    std::vector<std::vector<SentText>> parts(active.size());
    std::vector<std::string> streams(active.size());
    for (std::size_t index = 0; index < call->requests.size(); ++index) {
      const std::size_t k = static_cast<std::size_t>(std::min_element(loads.begin(), loads.end()) - loads.begin());
      const TranslationRequest& request = call->requests[index];
      const std::uint64_t marker = nextMarker++;
      appendText(streams[k], request.sourceText, marker);
      parts[k].push_back({.call = call, .index = index, .marker = marker, .cost = costOf(request),
                          .bytes = request.sourceText.size()});
      loads[k] += costOf(request);
    }
    for (std::size_t k = 0; k < active.size(); ++k) {
      if (!parts[k].empty()) send(active[k], std::move(parts[k]), std::move(streams[k]));
    }
  }

  void send(std::size_t i, std::vector<SentText> texts, std::string stream) {
    Lane& lane = lanes[i];
    const bool wasEmpty = lane.sent.empty();
    for (SentText& text : texts) {
      lane.load += text.cost;
      lane.sent.push_back(std::move(text));
    }
    lane.running->writes.push_back(std::move(stream));
    if (!lane.running->writing) {
      lane.running->writing = true;
      asio::co_spawn(strand, writeStreams(shared_from_this(), lane.running, i), asio::detached);
    }
    if (wasEmpty) armWatchdog(i);
  }

  // The reply at the head of lane i's queue.
  void deliver(std::size_t i, std::string_view reply) {
    Lane& lane = lanes[i];
    std::optional<std::string> text;
    if (!lane.sent.empty()) text = unwrapReply(reply, lane.sent.front().marker);
    if (!text) {
      breakLane(i, "Apertium's replies fell out of step with the texts sent.", false);
      return;
    }
    SentText answered = std::move(lane.sent.front());
    lane.sent.pop_front();
    lane.load -= answered.cost;
    lane.warm = true;
    if (answered.call && !answered.call->finished) {
      answered.call->texts[answered.index] = std::move(*text);
      if (--answered.call->remaining == 0) answered.call->finish({});
    }
    armWatchdog(i);
    if (lane.sent.empty()) {
      lane.lastText = Clock::now();
      armIdle();
    }
  }

  // The head of lane i's queue gets its deadline from now.
  void armWatchdog(std::size_t i) {
    Lane& lane = lanes[i];
    Running& running = *lane.running;
    const std::uint64_t generation = ++running.watchGeneration;
    if (lane.sent.empty()) {
      running.watchdog.cancel();
      return;
    }
    const std::chrono::milliseconds allowed = settings.deadline.forText(lane.sent.front().bytes);
    running.watchdog.expires_after(allowed);
    running.watchdog.async_wait(
        [weak = weak_from_this(), i, id = running.id, generation, allowed](const asio::error_code& error) {
          std::shared_ptr<Core> core = weak.lock();
          if (error || !core || !core->isCurrent(i, id) || core->lanes[i].running->watchGeneration != generation) {
            return;
          }
          core->breakLane(
              i, "Apertium gave no translation within " + std::to_string(allowed.count() / 1000) + " seconds.",
              false);
        });
  }

  bool isCurrent(std::size_t i, std::uint64_t id) const {
    return lanes[i].running && lanes[i].running->id == id && !lanes[i].running->broken;
  }

  void programExited(std::size_t i, std::uint64_t id) {
    if (isCurrent(i, id)) breakLane(i, "a program of the pipeline ended.");
  }

  // Lane i's pipeline failed: the lane is free at once for a fresh pipeline,
  // and what was in it is decided once the programs' last words are in.
  // A program that died is no fault of the texts: their calls are sent once
  // more. A late or unmatched reply is its own call's fault: that call fails.
  void breakLane(std::size_t i, std::string what, bool died = true) {
    Lane lane = std::move(lanes[i]);
    forget(i);
    lane.running->broken = true;
    asio::co_spawn(strand, settle(shared_from_this(), i, std::move(lane), std::move(what), died), asio::detached);
  }

  static asio::awaitable<void> settle(std::shared_ptr<Core> core, std::size_t i, Lane lane, std::string what,
                                      bool died) {
    asio::steady_timer pause(core->strand, SETTLE_TIME);
    asio::error_code ignored;
    co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    const std::string message = failureMessage(*lane.running, what);
    // Whatever showed the fault first, a program that has ended is the cause.
    died = died || !lane.running->pipeline->describeExits().empty();
    lane.running->close();
    if (!lane.warm) core->startFailed(message);
    core->sendAgain(i, std::move(lane.sent), message, died);
    // A pipeline that worked is replaced at once, so that the next call finds
    // it running; one that never answered is started again only when needed.
    if (died && lane.warm && !core->closed && !core->lanes[i].running) {
      try {
        core->startLane(i);
      } catch (const std::runtime_error&) {
        // Recorded as a failed start; the next call tries again or fails with it.
      }
    }
  }

  // The unanswered texts of a failed pipeline are sent once more, in the same
  // order: to the least loaded pipeline that runs, where they wait less than
  // for a fresh one to load (and are less exposed to another death meanwhile),
  // or to a fresh one when no other runs. Once each: a call fails when one of
  // its texts was already resent, so a text that kills every pipeline costs
  // two, while a call spread over several pipelines survives a death in each.
  void sendAgain(std::size_t i, std::deque<SentText> sent, const std::string& message, bool died) {
    for (std::size_t k = 0; k < sent.size(); ++k) {
      const std::shared_ptr<Call>& call = sent[k].call;
      if (!call || call->finished) continue;
      const bool blamed = !died && k == 0;
      if (closed || blamed || sent[k].resent) call->finish(message);
    }
    std::erase_if(sent, [](const SentText& text) { return !text.call || text.call->finished; });
    if (sent.empty()) return;
    if (running() == 0) {
      try {
        startLane(i);
      } catch (const std::runtime_error& e) {
        for (const SentText& text : sent) {
          if (!text.call->finished) text.call->finish(e.what());
        }
        return;
      }
    }
    std::vector<SentText> texts;
    std::string stream;
    for (SentText& text : sent) {
      text.marker = nextMarker++;
      text.resent = true;
      appendText(stream, text.call->requests[text.index].sourceText, text.marker);
      texts.push_back(std::move(text));
    }
    std::size_t target = i;
    for (std::size_t k = 0; k < lanes.size(); ++k) {
      if (lanes[k].running && (!lanes[target].running || loadOf(lanes[k]) < loadOf(lanes[target]))) target = k;
    }
    send(target, std::move(texts), std::move(stream));
  }

  static std::string failureMessage(const Running& running, const std::string& what) {
    std::string message = "The Apertium translation failed: " + what;
    const std::string exits = running.pipeline->describeExits();
    if (!exits.empty()) message += " (" + exits + ")";
    std::string_view said = running.errorTail;
    if (said.size() > ERROR_TAIL_BYTES) said.remove_prefix(said.size() - ERROR_TAIL_BYTES);
    // The cut may have landed inside a character: start at the next one.
    while (!said.empty() && (static_cast<unsigned char>(said.front()) & 0xC0) == 0x80) said.remove_prefix(1);
    while (!said.empty() && (said.back() == '\n' || said.back() == ' ')) said.remove_suffix(1);
    if (!said.empty()) message += " Its programs said: " + std::string(said);
    return oneLine(message);
  }

  void armIdle() {
    if (settings.idleTime.count() == 0 || idleArmed || closed) return;
    std::optional<Clock::time_point> earliest;
    for (const Lane& lane : lanes) {
      if (!lane.running || !lane.sent.empty()) continue;
      const Clock::time_point due = lane.lastText + settings.idleTime;
      if (!earliest || due < *earliest) earliest = due;
    }
    if (!earliest) return;
    idleArmed = true;
    idleTimer.expires_at(*earliest);
    idleTimer.async_wait([weak = weak_from_this()](const asio::error_code& error) {
      if (std::shared_ptr<Core> core = weak.lock()) core->releaseIdle(error);
    });
  }

  void releaseIdle(const asio::error_code& error) {
    idleArmed = false;
    if (error || closed) return;
    const Clock::time_point now = Clock::now();
    for (std::size_t i = 0; i < lanes.size(); ++i) {
      const Lane& lane = lanes[i];
      if (lane.running && lane.sent.empty() && now - lane.lastText >= settings.idleTime) stopLane(i);
    }
    // The allocator keeps freed heap pages: an idle session gives them back,
    // once the stopped pipelines' coroutines (queued on the strand by now)
    // have ended and freed their buffers.
    if (running() == 0) asio::post(strand, [] { ::malloc_trim(0); });
    armIdle();
  }

  void shutdown() {
    closed = true;
    idleTimer.cancel();
    for (std::size_t i = 0; i < lanes.size(); ++i) {
      if (!lanes[i].running) continue;
      Lane lane = std::move(lanes[i]);
      forget(i);
      lane.running->close();
      for (SentText& text : lane.sent) {
        if (text.call && !text.call->finished) text.call->finish("The Apertium session was closed.");
      }
    }
  }

  static asio::awaitable<void> writeStreams(std::shared_ptr<Core> core, std::shared_ptr<Running> running,
                                            std::size_t i) {
    while (!running->writes.empty() && !running->broken) {
      const std::string stream = std::move(running->writes.front());
      running->writes.pop_front();
      asio::error_code error;
      co_await asio::async_write(running->input, asio::buffer(stream),
                                 asio::redirect_error(asio::use_awaitable, error));
      if (error && !running->broken) {
        core->breakLane(i, "the pipeline stopped reading (" + error.message() + ").");
      }
    }
    running->writing = false;
  }

  static asio::awaitable<void> readReplies(std::shared_ptr<Core> core, std::shared_ptr<Running> running,
                                           std::size_t i) {
    for (;;) {
      asio::error_code error;
      const std::size_t n = co_await running->output.async_read_some(
          asio::buffer(running->chunk), asio::redirect_error(asio::use_awaitable, error));
      if (running->broken) co_return;
      if (error) {
        core->breakLane(i, error == asio::error::eof
                               ? std::string("the pipeline ended its output.")
                               : "the pipeline could not be read (" + error.message() + ").");
        co_return;
      }
      std::string& pending = running->pending;
      std::size_t from = pending.size();
      pending.append(running->chunk.data(), n);
      std::size_t start = 0;
      for (std::size_t end; (end = pending.find('\0', from)) != std::string::npos; from = start) {
        core->deliver(i, std::string_view(pending).substr(start, end - start));
        if (running->broken) co_return;
        start = end + 1;
      }
      pending.erase(0, start);
    }
  }

  static asio::awaitable<void> collectErrors(std::shared_ptr<Core> core, std::shared_ptr<Running> running,
                                             std::size_t i) {
    for (;;) {
      asio::error_code error;
      const std::size_t n = co_await running->errors.async_read_some(
          asio::buffer(running->errorChunk), asio::redirect_error(asio::use_awaitable, error));
      std::string& tail = running->errorTail;
      tail.append(running->errorChunk.data(), n);
      if (tail.size() > 2 * ERROR_TAIL_BYTES) tail.erase(0, tail.size() - ERROR_TAIL_BYTES);
      if (!error) continue;
      // Every program has closed its standard error: they have all ended.
      if (!running->broken) core->breakLane(i, "the pipeline's programs ended.");
      co_return;
    }
  }

  Strand strand;
  const std::vector<ModeCommand> commands;
  const SessionSettings settings;
  std::vector<Lane> lanes;
  std::uint64_t nextMarker = 0;
  std::uint64_t runningCount = 0;
  bool closed = false;
  std::deque<Clock::time_point> failedStarts;  // within the window, oldest first
  Clock::time_point startsPausedUntil;
  std::string startError;
  // The pipelines of the lanes, for processIds() and for the destructor's
  // kill on any thread.
  mutable std::mutex registryMutex;
  std::vector<std::shared_ptr<ApertiumPipeline>> registry;
  asio::steady_timer idleTimer;
  bool idleArmed = false;
};

namespace {

asio::awaitable<std::vector<TranslationResponse>> serve(std::shared_ptr<ApertiumSession::Core> core,
                                                        std::vector<TranslationRequest> requests) {
  if (requests.empty()) co_return std::vector<TranslationResponse>{};
  if (core->closed) throw std::runtime_error("The Apertium session was closed.");
  auto call = std::make_shared<Call>(core->strand, std::move(requests));
  core->placeCall(call);
  while (!call->finished) {
    asio::error_code woken;
    co_await call->done.async_wait(asio::redirect_error(asio::use_awaitable, woken));
  }
  if (!call->failure.empty()) throw std::runtime_error(call->failure);
  std::vector<TranslationResponse> responses;
  responses.reserve(call->requests.size());
  for (std::size_t i = 0; i < call->requests.size(); ++i) {
    responses.push_back({.targetText = std::move(call->texts[i])});
  }
  co_return responses;
}

}  // namespace

ApertiumSession::ApertiumSession(std::shared_ptr<Core> core) : core(std::move(core)) {}

std::shared_ptr<ApertiumSession> ApertiumSession::start(const std::vector<ModeCommand>& commands,
                                                        asio::any_io_executor executor, SessionSettings settings) {
  auto core = std::make_shared<Core>(commands, std::move(executor), settings);
  std::shared_ptr<Running> first = core->makeRunning(0);
  // Installed on the strand before any call can reach it.
  asio::post(core->strand, [core, first] { core->install(0, first); });
  return std::shared_ptr<ApertiumSession>(new ApertiumSession(core));
}

ApertiumSession::~ApertiumSession() {
  {
    std::lock_guard lock(core->registryMutex);
    for (const std::shared_ptr<ApertiumPipeline>& pipeline : core->registry) {
      if (pipeline) pipeline->kill();
    }
  }
  asio::post(core->strand, [core = core] { core->shutdown(); });
}

asio::awaitable<std::vector<TranslationResponse>> ApertiumSession::translations(
    std::vector<TranslationRequest> requests) {
  co_return co_await asio::co_spawn(core->strand, serve(core, std::move(requests)), asio::use_awaitable);
}

std::vector<std::vector<pid_t>> ApertiumSession::pipelineProcessIds() const {
  std::lock_guard lock(core->registryMutex);
  std::vector<std::vector<pid_t>> ids;
  for (const std::shared_ptr<ApertiumPipeline>& pipeline : core->registry) {
    ids.push_back(pipeline ? pipeline->processIds() : std::vector<pid_t>{});
  }
  return ids;
}

std::vector<pid_t> ApertiumSession::processIds() const {
  std::vector<pid_t> all;
  for (const std::vector<pid_t>& ids : pipelineProcessIds()) all.insert(all.end(), ids.begin(), ids.end());
  return all;
}

}  // namespace lumaglot
