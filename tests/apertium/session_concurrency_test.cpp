// ApertiumSession with several pipelines and overlapping calls: on pipelines
// of ordinary programs where they show the rule, and on real Apertium where the
// pipeline itself is the point. Its own executable, so that the
// ThreadSanitizer stage of scripts/test.sh builds and runs only this.
#include "apertium/apertium_session.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "apertium/apertium_engine.h"
#include "apertium/text_placement.h"
#include "base/task_pool.h"
#include "tests/apertium/process_probes.h"

namespace lumaglot {
namespace {

using namespace std::chrono_literals;
using namespace testing_support::probes;
using Responses = std::vector<TranslationResponse>;

// Each program answers a text with its own pid and a space before it, so a
// reply says which pipeline translated it.
const std::vector<ModeCommand> TAGGING = {{"perl", "-0", "-pe", "BEGIN { $| = 1 } s/^/$$ /"}};
// The same, a fifth of a second per text.
const std::vector<ModeCommand> SLOW_TAGGING = {
    {"perl", "-0", "-pe", "BEGIN { $| = 1 } select(undef, undef, undef, 0.2); s/^/$$ /"}};

std::shared_ptr<ApertiumSession> sessionOf(const std::vector<ModeCommand>& commands, SessionSettings settings) {
  return ApertiumSession::start(commands, taskPool().get_executor(), settings);
}

std::shared_ptr<ApertiumSession> englishToSpanish(SessionSettings settings) {
  ApertiumEngine engine(taskPool().get_executor(), "/usr/share/apertium/modes", debianPairCatalogue(), settings);
  return std::dynamic_pointer_cast<ApertiumSession>(engine.startSession({"en"}, {"es"}));
}

std::future<Responses> callOnPool(const std::shared_ptr<ApertiumSession>& session,
                                  std::vector<TranslationRequest> requests) {
  return asio::co_spawn(taskPool(), session->translations(std::move(requests)), asio::use_future);
}

// The pid a tagging pipeline put before the text, and the text.
std::pair<std::string, std::string> untag(const std::string& reply) {
  const std::size_t space = reply.find(' ');
  if (space == std::string::npos) return {"", reply};
  return {reply.substr(0, space), reply.substr(space + 1)};
}

std::size_t runningPipelines(const ApertiumSession& session) {
  std::size_t count = 0;
  for (const std::vector<pid_t>& ids : session.pipelineProcessIds()) count += ids.empty() ? 0 : 1;
  return count;
}

std::string numberedSentence(int n) { return "The house has " + std::to_string(n) + " black dogs."; }
std::string numberedTranslation(int n) { return "La casa tiene " + std::to_string(n) + " perros negros."; }

// A way of checking a session's replies: what a text becomes.
struct PipelineCase {
  const char* name;
  std::function<std::shared_ptr<ApertiumSession>(SessionSettings)> make;
  std::function<std::string(int)> source;
  std::function<std::string(const std::string&)> translation;  // of a reply, as comparable to expected
  std::function<std::string(int)> expected;
  friend void PrintTo(const PipelineCase& row, std::ostream* out) { *out << row.name; }
};

const PipelineCase TAGGED{
    "Tagging",
    [](SessionSettings settings) { return sessionOf(TAGGING, settings); },
    [](int n) { return "text " + std::to_string(n) + std::string(static_cast<std::size_t>(n % 13) * 9, 'x'); },
    [](const std::string& reply) { return untag(reply).second; },
    [](int n) { return "text " + std::to_string(n) + std::string(static_cast<std::size_t>(n % 13) * 9, 'x'); }};

const PipelineCase APERTIUM{
    "EnglishToSpanish", englishToSpanish, numberedSentence, [](const std::string& reply) { return reply; },
    numberedTranslation};

class SessionPipelines : public testing::TestWithParam<PipelineCase> {};

// Many calls of different sizes at once from the pool's threads: each gets its
// own texts back, in order, with its identifiers.
TEST_P(SessionPipelines, RepliesToOverlappingCallsNeverCross) {
  const PipelineCase& row = GetParam();
  std::shared_ptr<ApertiumSession> session = row.make({.pipelines = 3, .idleTime = 0ms, .deadline = {}});
  constexpr int CALLS = 24;
  std::vector<std::future<Responses>> futures;
  std::vector<std::vector<int>> numbers(CALLS);
  for (int c = 0; c < CALLS; ++c) {
    std::vector<TranslationRequest> requests;
    for (int t = 0; t < (c % 7) * 9 + 1; ++t) {
      numbers[c].push_back(c * 1000 + t);
      requests.push_back({.sourceText = row.source(c * 1000 + t)});
    }
    futures.push_back(callOnPool(session, std::move(requests)));
  }
  for (int c = 0; c < CALLS; ++c) {
    const Responses responses = futures[c].get();
    ASSERT_EQ(responses.size(), numbers[c].size()) << "call " << c;
    for (std::size_t t = 0; t < responses.size(); ++t) {
      EXPECT_EQ(row.translation(responses[t].targetText), row.expected(numbers[c][t])) << "call " << c;
    }
  }
}

TEST_P(SessionPipelines, OneCallSpreadOverThemComesBackInInputOrder) {
  const PipelineCase& row = GetParam();
  std::shared_ptr<ApertiumSession> session = row.make({.pipelines = 4, .idleTime = 0ms, .deadline = {}});
  std::vector<TranslationRequest> requests;
  for (int n = 0; n < 400; ++n) requests.push_back({.sourceText = row.source(n)});
  const Responses responses = callOnPool(session, requests).get();
  ASSERT_EQ(responses.size(), requests.size());
  for (int n = 0; n < 400; ++n) EXPECT_EQ(row.translation(responses[n].targetText), row.expected(n)) << n;
  EXPECT_EQ(runningPipelines(*session), 4u);
}

INSTANTIATE_TEST_SUITE_P(Pipelines, SessionPipelines, testing::Values(TAGGED, APERTIUM),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SessionPipelines, TaggedTextsOfOneCallReachEveryPipeline) {
  std::shared_ptr<ApertiumSession> session = sessionOf(TAGGING, {.pipelines = 4, .idleTime = 0ms, .deadline = {}});
  std::vector<TranslationRequest> requests;
  for (int n = 0; n < 400; ++n) requests.push_back({.sourceText = TAGGED.source(n)});
  std::set<std::string> answeredBy;
  for (const TranslationResponse& response : callOnPool(session, requests).get()) {
    answeredBy.insert(untag(response.targetText).first);
  }
  std::set<std::string> pipelines;
  for (const std::vector<pid_t>& ids : session->pipelineProcessIds()) {
    for (pid_t pid : ids) pipelines.insert(std::to_string(pid));
  }
  EXPECT_EQ(answeredBy.size(), 4u);
  EXPECT_EQ(answeredBy, pipelines);
}

// Both pipelines up and warm: a large call starts the second.
void warmTwoPipelines(ApertiumSession& session) {
  std::vector<TranslationRequest> requests;
  for (int n = 0; n < 6; ++n) requests.push_back({.sourceText = std::to_string(n) + std::string(2000, 'x')});
  ASSERT_EQ(asio::co_spawn(taskPool(), session.translations(requests), asio::use_future).get().size(), 6u);
  ASSERT_EQ(runningPipelines(session), 2u);
}

// A call that finds the only pipeline busy for a moment waits for it; one
// that finds it kept busy for BUSY_TIME starts the next one only, which takes
// the calls that come while the first is busy.
TEST(SessionPipelines, APipelineKeptBusyStartsTheNextOnly) {
  std::shared_ptr<ApertiumSession> session =
      sessionOf(SLOW_TAGGING, {.pipelines = 3, .idleTime = 0ms, .deadline = {}});
  ASSERT_EQ(callOnPool(session, {{.sourceText = "warm"}}).get().size(), 1u);
  std::future<Responses> a = callOnPool(session, {{.sourceText = "a"}, {.sourceText = "b"}, {.sourceText = "c"}});
  std::this_thread::sleep_for(BUSY_TIME + 50ms);  // a takes three fifths of a second
  std::future<Responses> b = callOnPool(session, {{.sourceText = "b"}});
  EXPECT_TRUE(eventually([&] { return runningPipelines(*session) == 2; }));
  EXPECT_EQ(a.get().size(), 3u);
  EXPECT_EQ(b.get().size(), 1u);
  EXPECT_EQ(runningPipelines(*session), 2u);
}

// Two calls at once on two warm pipelines: the first goes to the first
// pipeline, the second to the other, where it is alone. A program killed
// there affects that call only, which is translated once more on the
// pipeline that still runs; the first pipeline and its call go on untouched.
TEST(SessionPipelines, AKilledProgramAffectsOnlyTheCallsInItsPipeline) {
  std::shared_ptr<ApertiumSession> session =
      sessionOf(SLOW_TAGGING, {.pipelines = 2, .idleTime = 0ms, .deadline = {}});
  const std::vector<pid_t> first = session->processIds();
  ASSERT_EQ(first.size(), 1u);
  warmTwoPipelines(*session);
  std::future<Responses> a = callOnPool(session, {{.sourceText = "first call"}});
  std::future<Responses> b = callOnPool(session, {{.sourceText = "second call"}});
  std::this_thread::sleep_for(100ms);  // one in each: a text takes a fifth of a second
  const pid_t second = session->pipelineProcessIds()[1].front();
  ::kill(second, SIGKILL);

  std::set<std::string> answeredBy;
  std::set<std::string> texts;
  for (std::future<Responses>* call : {&a, &b}) {
    const Responses responses = call->get();
    ASSERT_EQ(responses.size(), 1u);
    answeredBy.insert(untag(responses[0].targetText).first);
    texts.insert(untag(responses[0].targetText).second);
  }
  EXPECT_EQ(texts, (std::set<std::string>{"first call", "second call"}));
  EXPECT_EQ(answeredBy, (std::set<std::string>{std::to_string(first[0])}));
  EXPECT_EQ(session->pipelineProcessIds()[0], first);
  EXPECT_TRUE(eventually([&] { return processGone(second); }));
}

// The texts of a pipeline that died do not wait for its replacement: here it
// cannot start again (the file its program needs to start is gone), and the
// call is still translated, on the pipeline that runs.
TEST(SessionPipelines, TextsOfADeadPipelineGoOnWhereAnotherRuns) {
  const std::string flag = testing::TempDir() + "lumaglot-may-start-" + std::to_string(::getpid());
  { std::ofstream(flag) << "yes"; }
  const std::vector<ModeCommand> startsWhileFlagged = {
      {"sh", "-c", "test -e \"$0\" || exit 3; exec perl -0 -pe \"$1\"", flag,
       "BEGIN { $| = 1 } select(undef, undef, undef, 0.2); s/^/$$ /"}};
  std::shared_ptr<ApertiumSession> session =
      sessionOf(startsWhileFlagged, {.pipelines = 2, .idleTime = 0ms, .deadline = {}});
  const pid_t first = session->processIds().at(0);
  warmTwoPipelines(*session);
  std::future<Responses> a = callOnPool(session, {{.sourceText = "first call"}});
  std::future<Responses> b = callOnPool(session, {{.sourceText = "second call"}});
  std::this_thread::sleep_for(100ms);  // one in each: a text takes a fifth of a second
  std::filesystem::remove(flag);
  ::kill(session->pipelineProcessIds()[1].front(), SIGKILL);

  const Responses answersA = a.get();
  const Responses answersB = b.get();
  ASSERT_EQ(answersB.size(), 1u);
  EXPECT_EQ(untag(answersA.at(0).targetText), std::make_pair(std::to_string(first), std::string("first call")));
  EXPECT_EQ(untag(answersB[0].targetText), std::make_pair(std::to_string(first), std::string("second call")));
}

// One call spread over two pipelines, a program killed in each: every text
// was in one death only, so each is sent once more and the call succeeds.
TEST(SessionPipelines, ACallSurvivesADeathInEachOfItsPipelines) {
  std::shared_ptr<ApertiumSession> session =
      sessionOf(SLOW_TAGGING, {.pipelines = 2, .idleTime = 0ms, .deadline = {}});
  auto requestsOf = [](int count) {
    std::vector<TranslationRequest> requests;
    for (int n = 0; n < count; ++n) {
      requests.push_back({.sourceText = std::to_string(n) + std::string(2000, 'x')});
    }
    return requests;
  };
  // Large enough to start and warm both pipelines.
  ASSERT_EQ(callOnPool(session, requestsOf(6)).get().size(), 6u);
  ASSERT_EQ(runningPipelines(*session), 2u);
  const std::vector<std::vector<pid_t>> before = session->pipelineProcessIds();

  std::future<Responses> call = callOnPool(session, requestsOf(10));
  std::this_thread::sleep_for(100ms);  // its texts are in both: each takes a fifth of a second
  for (const std::vector<pid_t>& ids : before) ::kill(ids.front(), SIGKILL);

  const Responses responses = call.get();
  ASSERT_EQ(responses.size(), 10u);
  for (int n = 0; n < 10; ++n) {
    EXPECT_EQ(untag(responses[n].targetText).second, std::to_string(n) + std::string(2000, 'x')) << n;
  }
  for (const std::vector<pid_t>& ids : before) EXPECT_TRUE(eventually([&] { return processGone(ids.front()); }));
}

// With a short idle time every pipeline stops and is reaped, the session holds
// no descriptor of them, and the next call starts one again.
TEST(SessionPipelines, IdlePipelinesStopAndTheNextCallStartsThemAgain) {
  const std::set<std::string> pipesBefore = openPipes();
  const std::size_t pidfdsBefore = openPidDescriptors();
  std::shared_ptr<ApertiumSession> session =
      englishToSpanish({.pipelines = 2, .idleTime = 300ms, .deadline = {}});
  std::vector<TranslationRequest> requests;
  for (int n = 0; n < 300; ++n) requests.push_back({.sourceText = numberedSentence(n)});
  ASSERT_EQ(callOnPool(session, requests).get().size(), 300u);
  const std::vector<pid_t> pids = session->processIds();
  ASSERT_GT(pids.size(), 5u);
  EXPECT_TRUE(eventually([&] { return session->processIds().empty(); }));
  for (pid_t pid : pids) EXPECT_TRUE(eventually([&] { return processGone(pid); })) << pid;
  EXPECT_TRUE(eventually([&] { return noPipeBesides(pipesBefore); }));
  EXPECT_TRUE(eventually([&] { return openPidDescriptors() <= pidfdsBefore; }));

  const Responses again = callOnPool(session, {{.sourceText = "Hello, my friend."}}).get();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].targetText, "Hola, mi amigo.");
  EXPECT_FALSE(session->processIds().empty());
}


// A small call to a fresh session needs no second pipeline: the first one's
// start-up probe is not a call that makes it busy.
TEST(SessionPipelines, ASmallFirstCallRunsOnePipeline) {
  std::shared_ptr<ApertiumSession> session = sessionOf(TAGGING, {.pipelines = 4, .idleTime = 0ms, .deadline = {}});
  ASSERT_EQ(callOnPool(session, {{.sourceText = "one small text"}}).get().size(), 1u);
  EXPECT_EQ(runningPipelines(*session), 1u);
}

// An extra pipeline that has had no text for extraIdleTime stops; the first
// keeps idleTime (here: for ever) and its programs.
TEST(SessionPipelines, AnIdleExtraPipelineStopsBeforeTheFirst) {
  std::shared_ptr<ApertiumSession> session = sessionOf(
      TAGGING, {.pipelines = 2, .idleTime = 0ms, .deadline = {}, .recycleTexts = 0, .memoryBudget = nullptr,
                .extraIdleTime = 300ms});
  std::vector<TranslationRequest> requests;
  for (int n = 0; n < 40; ++n) requests.push_back({.sourceText = TAGGED.source(n) + std::string(500, 'x')});
  ASSERT_EQ(callOnPool(session, requests).get().size(), requests.size());
  ASSERT_EQ(runningPipelines(*session), 2u);
  const std::vector<pid_t> first = session->pipelineProcessIds()[0];
  EXPECT_TRUE(eventually([&] { return runningPipelines(*session) == 1; }));
  EXPECT_EQ(session->pipelineProcessIds()[0], first);
}

// A program stopped mid-call (SIGSTOP) is a hang: once the reply misses its
// deadline the pipeline is killed and replaced, and its texts are answered
// by the pipeline that still runs, whose programs are the same as before.
TEST(SessionPipelines, AStoppedProgramsTextsAreAnsweredByTheOtherPipeline) {
  std::shared_ptr<ApertiumSession> session = sessionOf(
      SLOW_TAGGING, {.pipelines = 2, .idleTime = 0ms, .deadline = {.floor = 1s, .startUp = 30s}, .recycleTexts = 0});
  auto requestsOf = [](int count) {
    std::vector<TranslationRequest> requests;
    for (int n = 0; n < count; ++n) requests.push_back({.sourceText = std::to_string(n) + std::string(2000, 'x')});
    return requests;
  };
  ASSERT_EQ(callOnPool(session, requestsOf(6)).get().size(), 6u);  // both pipelines up and warm
  const std::vector<std::vector<pid_t>> before = session->pipelineProcessIds();
  ASSERT_EQ(before.size(), 2u);
  ASSERT_EQ(before[1].size(), 1u);

  std::future<Responses> call = callOnPool(session, requestsOf(10));
  std::this_thread::sleep_for(100ms);  // its texts are in both: each takes a fifth of a second
  ::kill(before[1].front(), SIGSTOP);

  const Responses responses = call.get();
  ASSERT_EQ(responses.size(), 10u);
  std::set<std::string> answeredBy;
  for (int n = 0; n < 10; ++n) {
    EXPECT_EQ(untag(responses[n].targetText).second, std::to_string(n) + std::string(2000, 'x')) << n;
    answeredBy.insert(untag(responses[n].targetText).first);
  }
  EXPECT_TRUE(answeredBy.contains(std::to_string(before[0].front())));
  EXPECT_EQ(session->pipelineProcessIds()[0], before[0]);
  EXPECT_TRUE(eventually([&] { return processGone(before[1].front()); }));  // killed while stopped, and reaped
  // Replaced: a fresh program runs in its place.
  EXPECT_TRUE(eventually([&] {
    const std::vector<pid_t> now = session->pipelineProcessIds()[1];
    return now.size() == 1 && now != before[1];
  }));
}

// A pipeline that has translated recycleTexts texts is replaced once it is
// idle, never during a call, and no call fails for it.
TEST(SessionPipelines, APipelineIsRecycledAfterItsTextsBetweenCalls) {
  std::shared_ptr<ApertiumSession> session =
      sessionOf(TAGGING, {.pipelines = 1, .idleTime = 0ms, .deadline = {}, .recycleTexts = 5});
  std::vector<std::string> pidOfCall;
  std::vector<pid_t> seen;
  for (int c = 0; c < 6; ++c) {
    seen.push_back(session->processIds().at(0));
    std::vector<TranslationRequest> requests;
    for (int t = 0; t < 3; ++t) requests.push_back({.sourceText = "call " + std::to_string(c) + " text " + std::to_string(t)});
    const Responses responses = callOnPool(session, requests).get();
    ASSERT_EQ(responses.size(), 3u);
    std::set<std::string> pids;
    for (int t = 0; t < 3; ++t) {
      EXPECT_EQ(untag(responses[t].targetText).second, "call " + std::to_string(c) + " text " + std::to_string(t));
      pids.insert(untag(responses[t].targetText).first);
    }
    ASSERT_EQ(pids.size(), 1u) << "call " << c << " was split over two pipelines";
    pidOfCall.push_back(*pids.begin());
  }
  // Six texts, then a fresh pipeline: calls 0 and 1 on the first, 2 and 3 on the second, 4 and 5 on the third.
  EXPECT_EQ(pidOfCall[0], pidOfCall[1]);
  EXPECT_NE(pidOfCall[1], pidOfCall[2]);
  EXPECT_EQ(pidOfCall[2], pidOfCall[3]);
  EXPECT_NE(pidOfCall[3], pidOfCall[4]);
  EXPECT_EQ(pidOfCall[4], pidOfCall[5]);
  EXPECT_NE(pidOfCall[0], pidOfCall[4]);
  for (int c : {0, 2}) EXPECT_TRUE(eventually([&] { return processGone(std::stoi(pidOfCall[c])); })) << c;
}

}  // namespace
}  // namespace lumaglot
