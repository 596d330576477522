#include "apertium/apertium_session.h"

#include <malloc.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <cassert>
#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "apertium/text_placement.h"
#include "wire/unicode_text.h"

namespace lumaglot {

using Clock = std::chrono::steady_clock;
using LanePointer = std::shared_ptr<PipelineLane>;

// Composes the lanes: which run, where each call's texts go, what becomes of
// a failed lane's texts, and when idle lanes stop. On the strand, apart from
// the registry of processes (its own mutex).
struct ApertiumSession::Core : LaneOwner, std::enable_shared_from_this<Core> {
  Core(const std::vector<ModeCommand>& commands, asio::any_io_executor executor, SessionSettings settings,
       std::shared_ptr<StartBudget> budget)
      : strand(asio::make_strand(executor)),
        commands(commands),
        settings(settings),
        budget(budget ? std::move(budget) : std::make_shared<StartBudget>()),
        lanes(std::max<std::size_t>(settings.pipelines, 1)),
        registry(lanes.size()),
        idleTimer(strand) {}

  bool onStrand() const { return strand.running_in_this_thread(); }

  // Throws the start error, also at once while the budget refuses starts.
  // Off the strand only before anything else can reach the session.
  LanePointer spawnLane(std::size_t i) {
    if (std::optional<std::string> refusal = budget->refusal()) throw std::runtime_error(*refusal);
    LanePointer lane;
    try {
      lane = PipelineLane::spawn(commands, strand, weak_from_this(), settings.deadline);
    } catch (const std::runtime_error& e) {
      const std::string message = oneLine(std::string("The Apertium pipeline could not start: ") + e.what());
      budget->recordFailure(message);
      throw std::runtime_error(message);
    }
    std::lock_guard lock(registryMutex);
    registry[i] = lane->processes();
    return lane;
  }

  void install(std::size_t i, LanePointer lane) {
    assert(onStrand());
    lanes[i] = std::move(lane);
    lanes[i]->begin();
  }

  void startLane(std::size_t i) { install(i, spawnLane(i)); }

  void forget(std::size_t i) {
    lanes[i].reset();
    std::lock_guard lock(registryMutex);
    registry[i].reset();
  }

  std::size_t running() const {
    return static_cast<std::size_t>(std::count_if(lanes.begin(), lanes.end(), [](const LanePointer& lane) {
      return lane != nullptr;
    }));
  }

  static std::size_t loadOf(const PipelineLane& lane) { return placementLoad(lane.queuedCost(), lane.answered()); }

  // At least one pipeline runs afterwards, or this throws the start error.
  void ensurePipelines(std::size_t callCost) {
    if (running() == 0) startLane(0);
    const bool allBusy = std::all_of(lanes.begin(), lanes.end(), [](const LanePointer& lane) {
      return !lane || !lane->idle();
    });
    if (!startsOtherPipelines(callCost, allBusy)) return;
    for (std::size_t i = 0; i < lanes.size(); ++i) {
      if (lanes[i]) continue;
      try {
        startLane(i);
      } catch (const std::runtime_error&) {
        break;  // the call goes to the pipelines that run
      }
    }
  }

  void placeCall(const std::shared_ptr<SessionCall>& call) {
    assert(onStrand());
    std::vector<std::size_t> costs;
    std::size_t callCost = 0;
    for (const TranslationRequest& request : call->requests) {
      costs.push_back(textCost(request.sourceText.size()));
      callCost += costs.back();
    }
    ensurePipelines(callCost);
    std::vector<std::size_t> active;
    std::vector<std::size_t> loads;
    for (std::size_t i = 0; i < lanes.size(); ++i) {
      if (!lanes[i]) continue;
      active.push_back(i);
      loads.push_back(loadOf(*lanes[i]));
    }
    const std::vector<std::size_t> places = placeTexts(std::move(loads), costs);
    std::vector<std::vector<SentText>> parts(active.size());
    for (std::size_t index = 0; index < places.size(); ++index) {
      parts[places[index]].push_back({.call = call, .index = index, .cost = costs[index]});
    }
    for (std::size_t k = 0; k < active.size(); ++k) lanes[active[k]]->send(std::move(parts[k]));
  }

  void laneAnswered(PipelineLane& lane) override {
    assert(onStrand());
    if (!lane.idle()) return;
    if (settings.recycleTexts > 0 && lane.textsAnswered() >= settings.recycleTexts) recycle(lane);
    armIdle();
  }

  // The fresh pipeline starts first, so calls meanwhile queue behind its
  // start instead of finding the slot empty; a failed start keeps the old one.
  void recycle(PipelineLane& lane) {
    const auto slot = std::find_if(lanes.begin(), lanes.end(), [&](const LanePointer& l) { return l.get() == &lane; });
    if (slot == lanes.end() || closed) return;
    const LanePointer old = *slot;
    const std::size_t i = static_cast<std::size_t>(slot - lanes.begin());
    try {
      install(i, spawnLane(i));
    } catch (const std::runtime_error&) {
      return;
    }
    old->close();
  }

  // The lane's slot is free at once for a fresh pipeline; what was in it is
  // decided once the programs' last words are in.
  void laneFailed(const LanePointer& lane, std::string what, bool died) override {
    assert(onStrand());
    const auto slot = std::find(lanes.begin(), lanes.end(), lane);
    if (slot == lanes.end()) return;
    const std::size_t i = static_cast<std::size_t>(slot - lanes.begin());
    forget(i);
    asio::co_spawn(strand, settle(shared_from_this(), i, lane, std::move(what), died), asio::detached);
  }

  static asio::awaitable<void> settle(std::shared_ptr<Core> core, std::size_t i, LanePointer lane, std::string what,
                                      bool died) {
    const std::string message = co_await PipelineLane::failureMessage(lane, std::move(what));
    // Whatever showed the fault first, a program that has ended is the cause.
    died = died || lane->programEnded();
    lane->close();
    if (!lane->answered()) core->budget->recordFailure(message);
    core->sendAgain(i, lane->takeUnanswered(), message, died);
    // A pipeline that worked is replaced at once, so that the next call finds
    // it running; one that never answered is started again only when needed.
    if (died && lane->answered() && !core->closed && !core->lanes[i]) {
      try {
        core->startLane(i);
      } catch (const std::runtime_error&) {
        // Recorded as a failed start; the next call tries again or fails with it.
      }
    }
  }

  void sendAgain(std::size_t i, std::deque<SentText> sent, const std::string& message, bool died) {
    for (std::size_t k = 0; k < sent.size(); ++k) {
      if (!sent[k].wanted()) continue;
      const TextFate fate = fateOf({.blamed = !died && k == 0, .sentBefore = sent[k].resent});
      if (closed || fate == TextFate::failCall) sent[k].call->finish(message);
    }
    std::erase_if(sent, [](const SentText& text) { return !text.wanted(); });
    if (sent.empty()) return;
    if (running() == 0) {
      try {
        startLane(i);
      } catch (const std::runtime_error& e) {
        for (const SentText& text : sent) {
          if (text.wanted()) text.call->finish(e.what());
        }
        return;
      }
    }
    std::vector<std::size_t> active;
    std::vector<std::size_t> loads;
    for (std::size_t k = 0; k < lanes.size(); ++k) {
      if (!lanes[k]) continue;
      active.push_back(k);
      loads.push_back(loadOf(*lanes[k]));
    }
    std::vector<SentText> texts;
    for (SentText& text : sent) {
      text.resent = true;
      texts.push_back(std::move(text));
    }
    lanes[active[leastLoaded(loads)]]->send(std::move(texts));
  }

  void armIdle() {
    if (settings.idleTime.count() == 0 || idleArmed || closed) return;
    std::optional<Clock::time_point> earliest;
    for (const LanePointer& lane : lanes) {
      if (!lane || !lane->idle()) continue;
      const Clock::time_point due = lane->idleSince() + settings.idleTime;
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
    assert(onStrand());
    idleArmed = false;
    if (error || closed) return;
    const Clock::time_point now = Clock::now();
    for (std::size_t i = 0; i < lanes.size(); ++i) {
      const LanePointer lane = lanes[i];
      if (!lane || !lane->idle() || now - lane->idleSince() < settings.idleTime) continue;
      forget(i);
      lane->close();
    }
    // The allocator keeps freed heap pages: an idle session gives them back,
    // once the stopped pipelines' coroutines (queued on the strand by now)
    // have ended and freed their buffers.
    if (running() == 0) asio::post(strand, [] { ::malloc_trim(0); });
    armIdle();
  }

  void shutdown() {
    assert(onStrand());
    closed = true;
    idleTimer.cancel();
    for (std::size_t i = 0; i < lanes.size(); ++i) {
      const LanePointer lane = lanes[i];
      if (!lane) continue;
      forget(i);
      lane->close();
      for (const SentText& text : lane->takeUnanswered()) {
        if (text.wanted()) text.call->finish("The Apertium session was closed.");
      }
    }
  }

  void killAll() {
    std::lock_guard lock(registryMutex);
    for (const std::shared_ptr<ApertiumPipeline>& pipeline : registry) {
      if (pipeline) pipeline->kill();
    }
  }

  SessionStrand strand;
  const std::vector<ModeCommand> commands;
  const SessionSettings settings;
  const std::shared_ptr<StartBudget> budget;
  std::vector<LanePointer> lanes;  // null: stopped
  bool closed = false;
  // The lanes' processes, for processIds() and for the destructor's kill on
  // any thread.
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
  auto call = std::make_shared<SessionCall>(core->strand, std::move(requests));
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
                                                        asio::any_io_executor executor, SessionSettings settings,
                                                        std::shared_ptr<StartBudget> budget) {
  auto core = std::make_shared<Core>(commands, std::move(executor), settings, std::move(budget));
  LanePointer first = core->spawnLane(0);
  // Installed on the strand before any call can reach it.
  asio::post(core->strand, [core, first] { core->install(0, first); });
  return std::shared_ptr<ApertiumSession>(new ApertiumSession(core));
}

ApertiumSession::~ApertiumSession() {
  core->killAll();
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
