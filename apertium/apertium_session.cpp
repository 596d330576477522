#include "apertium/apertium_session.h"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <cassert>
#include <deque>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "apertium/lane_slots.h"
#include "apertium/text_placement.h"
#include "wire/html_fragment.h"
#include "wire/unicode_text.h"

namespace lumaglot {

using Clock = std::chrono::steady_clock;

namespace {

// An HTML text goes to the pipeline in the form of its parse: the caller's,
// or one made here, once, when the caller gave none or when the text holds
// NUL characters (the parse is then of the text without them, as it is
// sent). A malformed fragment has none and goes through as plain text.
void readHTML(TranslationRequest& request) {
  if (request.format != TextFormat::html) return;
  if (request.fragment && request.sourceText.find('\0') == std::string::npos) return;
  std::string text = request.sourceText;
  std::erase(text, '\0');
  try {
    request.fragment = std::make_shared<const HTMLFragment>(parseHTMLFragment(text));
  } catch (const HTMLFragmentError&) {
    request.fragment = nullptr;
    request.format = TextFormat::text;
  }
}

// An HTML text's markup counts at a share of its bytes.
std::size_t costOf(const TranslationRequest& request) {
  if (request.format != TextFormat::html) return textCost(request.sourceText.size());
  const std::size_t markup = markupBytesOf(*request.fragment);
  return textCost(request.sourceText.size() - markup, markup);
}

}  // namespace

// Composes the lanes: which run, where each call's texts go, what becomes of
// a failed lane's texts, and when idle lanes stop. On the strand, apart from
// what the slots keep for any thread.
struct ApertiumSession::Core : LaneOwner, BudgetedSession, std::enable_shared_from_this<Core> {
  Core(const std::vector<ModeCommand>& commands, asio::any_io_executor executor, SessionSettings settings,
       std::shared_ptr<StartBudget> budget)
      : strand(asio::make_strand(executor)),
        commands(commands),
        settings(settings),
        budget(budget ? std::move(budget) : std::make_shared<StartBudget>()),
        lanes(std::max<std::size_t>(settings.pipelines, 1)),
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
    lanes.record(i, lane->processes());
    return lane;
  }

  void install(std::size_t i, LanePointer lane) {
    assert(onStrand());
    lanes.put(i, std::move(lane));
    lanes[i]->begin();
  }

  void startLane(std::size_t i) { install(i, spawnLane(i)); }

  // A first pipeline always starts; an extra one as the memory budget says.
  bool mayStartAnother() {
    return running() == 0 || !settings.memoryBudget || settings.memoryBudget->allowsExtra(*this);
  }

  void forget(std::size_t i) { lanes.clear(i); }
  std::size_t running() const { return lanes.running(); }

  // At least one pipeline runs afterwards, or this throws the start error.
  void ensurePipelines(std::size_t callCost) {
    if (running() == 0) startLane(0);
    const Clock::time_point now = Clock::now();
    bool allBusy = true;
    for (std::size_t i = 0; i < lanes.size(); ++i) {
      const LanePointer& lane = lanes[i];
      allBusy = allBusy && (!lane || busyForSpreading(lane->queuedCost(), lane->answered(), now - lane->busySince()));
    }
    std::size_t toStart = pipelinesToStart(callCost, allBusy, lanes.size() - running());
    for (std::size_t i = 0; i < lanes.size() && toStart > 0; ++i) {
      if (lanes[i]) continue;
      if (!mayStartAnother()) break;
      --toStart;
      try {
        startLane(i);
      } catch (const std::runtime_error&) {
        break;  // the call goes to the pipelines that run
      }
    }
  }

  void placeCall(const std::shared_ptr<SessionCall>& call) {
    assert(onStrand());
    lastUse = Clock::now().time_since_epoch().count();
    if (settings.memoryBudget) settings.memoryBudget->check();
    std::vector<std::size_t> costs;
    std::size_t callCost = 0;
    for (const TranslationRequest& request : call->requests) {
      costs.push_back(costOf(request));
      callCost += costs.back();
    }
    ensurePipelines(callCost);
    const LaneSlots::Active active = lanes.active();
    const std::vector<std::size_t> places = placeTexts(active.loads, costs);
    std::vector<std::vector<SentText>> parts(active.slots.size());
    for (std::size_t index = 0; index < places.size(); ++index) {
      parts[places[index]].push_back({.call = call, .index = index, .cost = costs[index]});
    }
    for (std::size_t k = 0; k < parts.size(); ++k) lanes[active.slots[k]]->send(std::move(parts[k]));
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
    const std::optional<std::size_t> slot = lanes.slotOf(lane);
    if (!slot || closed) return;
    const std::size_t i = *slot;
    const LanePointer old = lanes[i];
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
    const std::optional<std::size_t> slot = lanes.slotOf(*lane);
    if (!slot) return;
    const std::size_t i = *slot;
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
    if (died && lane->answered() && !core->closed && !core->lanes[i] && core->mayStartAnother()) {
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
    std::vector<SentText> texts;
    for (SentText& text : sent) {
      text.resent = true;
      texts.push_back(std::move(text));
    }
    const LaneSlots::Active active = lanes.active();
    lanes[active.slots[leastLoaded(active.loads)]]->send(std::move(texts));
  }

  std::chrono::milliseconds idleTimeOf(std::size_t i) const {
    if (i == 0 || (settings.idleTime.count() > 0 && settings.idleTime < settings.extraIdleTime)) {
      return settings.idleTime;
    }
    return settings.extraIdleTime;
  }

  void armIdle() {
    if (idleArmed || closed) return;
    std::optional<Clock::time_point> earliest;
    for (std::size_t i = 0; i < lanes.size(); ++i) {
      if (!lanes[i] || !lanes[i]->idle() || idleTimeOf(i).count() == 0) continue;
      const Clock::time_point due = lanes[i]->idleSince() + idleTimeOf(i);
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
    stopIdle([&](std::size_t i) { return idleTimeOf(i).count() > 0 && now - lanes[i]->idleSince() >= idleTimeOf(i); });
    armIdle();
  }

  // Stops the idle lanes that the rule picks.
  void stopIdle(const std::function<bool(std::size_t)>& picked) {
    for (std::size_t i = 0; i < lanes.size(); ++i) {
      const LanePointer lane = lanes[i];
      if (!lane || !lane->idle() || !picked(i)) continue;
      forget(i);
      lane->close();
    }
    // The allocator keeps freed heap pages: an idle session gives them back,
    // once the stopped pipelines' coroutines (queued on the strand by now)
    // have ended and freed their buffers.
    if (running() == 0) asio::post(strand, [] { ::malloc_trim(0); });
  }

  // The memory budget's request, from any thread.
  void shed(bool whole) override {
    asio::post(strand, [weak = weak_from_this(), whole] {
      std::shared_ptr<Core> core = weak.lock();
      if (!core || core->closed) return;
      core->stopIdle([whole](std::size_t i) { return whole || i > 0; });
    });
  }

  std::vector<std::vector<pid_t>> pipelineProcessIds() const override { return lanes.processIds(); }

  Clock::time_point lastUsed() const override { return Clock::time_point(Clock::duration(lastUse.load())); }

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

  SessionStrand strand;
  const std::vector<ModeCommand> commands;
  const SessionSettings settings;
  const std::shared_ptr<StartBudget> budget;
  LaneSlots lanes;
  bool closed = false;
  asio::steady_timer idleTimer;
  bool idleArmed = false;
  std::atomic<Clock::rep> lastUse{Clock::now().time_since_epoch().count()};  // any thread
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
  if (settings.memoryBudget) settings.memoryBudget->add(core);
  // Installed on the strand before any call can reach it.
  asio::post(core->strand, [core, first] { core->install(0, first); });
  return std::shared_ptr<ApertiumSession>(new ApertiumSession(core));
}

ApertiumSession::~ApertiumSession() {
  core->lanes.killAll();
  asio::post(core->strand, [core = core] { core->shutdown(); });
}

asio::awaitable<std::vector<TranslationResponse>> ApertiumSession::translations(
    std::vector<TranslationRequest> requests) {
  // On the caller's executor: no parse waits for the strand.
  for (TranslationRequest& request : requests) readHTML(request);
  co_return co_await asio::co_spawn(core->strand, serve(core, std::move(requests)), asio::use_awaitable);
}

std::vector<std::vector<pid_t>> ApertiumSession::pipelineProcessIds() const { return core->pipelineProcessIds(); }

std::vector<pid_t> ApertiumSession::processIds() const {
  std::vector<pid_t> all;
  for (const std::vector<pid_t>& ids : pipelineProcessIds()) all.insert(all.end(), ids.begin(), ids.end());
  return all;
}

}  // namespace lumaglot
