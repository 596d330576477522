#include "apertium/apertium_session.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <thread>

#include "apertium/apertium_engine.h"
#include "base/task_pool.h"
#include "tests/apertium/process_probes.h"
#include "tests/apertium/reference_apertium.h"
#include "wire/html_fragment.h"
#include "wire/unicode_text.h"

namespace lumaglot {
namespace {

using testing_support::licenceCorpus;
using testing_support::runWithInput;
using namespace testing_support::probes;
using namespace std::chrono_literals;

std::vector<TranslationResponse> translate(TranslationSession& session, std::vector<TranslationRequest> requests) {
  asio::io_context context;
  auto result = asio::co_spawn(context, session.translations(std::move(requests)), asio::use_future);
  context.run();
  return result.get();
}

std::string translateOne(TranslationSession& session, const std::string& text) {
  std::vector<TranslationResponse> responses = translate(session, {{.sourceText = text}});
  EXPECT_EQ(responses.size(), 1u);
  return responses.empty() ? std::string() : responses.front().targetText;
}

std::shared_ptr<TranslationSession> installedSession(const std::string& source, const std::string& target) {
  ApertiumEngine engine(taskPool().get_executor(), "/usr/share/apertium/modes");
  return engine.startSession({source}, {target});
}

std::shared_ptr<ApertiumSession> sessionOf(std::vector<ModeCommand> commands, SessionSettings settings = {}) {
  return ApertiumSession::start(commands, taskPool().get_executor(), settings);
}

// The error a call of one text fails with; a call that succeeds fails the test.
std::string failureOf(TranslationSession& session, const std::string& text) {
  try {
    translateOne(session, text);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  ADD_FAILURE() << "the call succeeded";
  return {};
}

TEST(ApertiumSession, TranslatesHelloMyFriendAsApertiumDoes) {
  std::shared_ptr<TranslationSession> session = installedSession("en", "es");
  const std::string expected = runWithInput("apertium -u eng-spa", "Hello, my friend.");
  EXPECT_EQ(translateOne(*session, "Hello, my friend."), expected);
  EXPECT_EQ(expected, "Hola, mi amigo.");
}

struct PairCase {
  const char* name;
  std::string source;
  std::string target;
  std::string mode;
  std::string text;
  friend void PrintTo(const PairCase& row, std::ostream* out) { *out << row.name; }
};

class ApertiumSessionPair : public testing::TestWithParam<PairCase> {};

TEST_P(ApertiumSessionPair, GivesApertiumsTranslation) {
  std::shared_ptr<TranslationSession> session = installedSession(GetParam().source, GetParam().target);
  EXPECT_EQ(translateOne(*session, GetParam().text), runWithInput("apertium -u " + GetParam().mode, GetParam().text));
}

INSTANTIATE_TEST_SUITE_P(
    RealPairs, ApertiumSessionPair,
    testing::Values(
        PairCase{"EnglishToSpanish", "en", "es", "eng-spa", "The weather is nice today. We will go to the beach."},
        PairCase{"SpanishToEnglish", "es", "en", "spa-eng", "El tiempo es bueno hoy. Iremos a la playa."},
        PairCase{"SpanishToAmericanEnglish", "es", "en-US", "spa-eng_US", "Mi color favorito es el gris."},
        PairCase{"EnglishToCatalan", "en", "ca", "eng-cat", "The weather is nice today. We will go to the beach."},
        PairCase{"EnglishToValencian", "en", "ca-valencia", "eng-cat_valencia", "I have seen the girls this morning."}),
    [](const auto& info) { return std::string(info.param.name); });

// The corpus of awkward texts through one warm eng-spa session, against the
// apertium script on the same text.
struct CorpusText {
  const char* name;
  std::string text;
  friend void PrintTo(const CorpusText& row, std::ostream* out) { *out << row.name; }
};

class ApertiumSessionCorpus : public testing::TestWithParam<CorpusText> {
 protected:
  static void SetUpTestSuite() { session = installedSession("en", "es"); }
  static void TearDownTestSuite() { session.reset(); }
  static std::shared_ptr<TranslationSession> session;
};
std::shared_ptr<TranslationSession> ApertiumSessionCorpus::session;

TEST_P(ApertiumSessionCorpus, EqualsApertiumOnTheSameText) {
  const std::string& text = GetParam().text;
  const std::string expected = runWithInput("apertium -f txt -u eng-spa", text);
  const std::string actual = translateOne(*session, text);
  EXPECT_EQ(actual.size(), expected.size());
  EXPECT_TRUE(actual == expected) << "ours:\n" << actual.substr(0, 2000) << "\napertium:\n" << expected.substr(0, 2000);
}

INSTANTIATE_TEST_SUITE_P(
    Awkward, ApertiumSessionCorpus,
    testing::Values(
        CorpusText{"EveryReservedCharacter", "a\\b[c]d^e$f@g/h<i>j{k}l*m#n+o~p|q"},
        CorpusText{"ReservedNextToWords", "Pay $5 to user@example.com for <b>bold</b> {braces} a/b ^up^."},
        CorpusText{"StreamSyntaxInTheText", "end.[] and ^word/word<n>$ and [[wblank]] and \\.[]"},
        CorpusText{"BackslashAtTheEnd", "The house is big \\"},
        CorpusText{"DollarAtTheEnd", "It costs 5$"},
        CorpusText{"NoFinalFullStop", "Hello my friend"},
        CorpusText{"LineBreaks", "First line\nSecond line\n\nNew paragraph\r\nWindows line\r\n\r\nLast"},
        CorpusText{"ParagraphWithSpaces", "One house.\n  \n\nTwo dogs.\n \nThree cats"},
        CorpusText{"PaddedWithBlanks", "  the black cat  "}, CorpusText{"Tabs", "\tthe\tblack cat\t"},
        CorpusText{"TrailingNewline", "I see the dog.\n"}, CorpusText{"Tildes", "a ~ dog ~~ cat~"},
        CorpusText{"Empty", ""}, CorpusText{"OneSpace", " "}, CorpusText{"WhitespaceOnly", " \t \n "},
        CorpusText{"OnlyLineBreaks", "\n\n\n"},
        CorpusText{"Emoji", "I love 🍕 and 🎉! 👍🏽 My family 👨‍👩‍👧 is here."},
        CorpusText{"OtherScripts", "Привет, мир. 你好世界。 مرحبا بالعالم. こんにちは 안녕"},
        CorpusText{"Accents", "Café déjà vu — naïve coöperation… «quoted»"},
        CorpusText{"UnknownWords", "The zorblax flibbered quickly over the snurgle."},
        CorpusText{"URLAndNumbers", "Visit https://example.com/a_b?x=1&y=2#top at 10:30, 3.5% off."},
        CorpusText{"EndsWithDots", "Wait for it..."},
        CorpusText{"LongBlank", "The dog" + std::string(9000, ' ') + "is black."},
        CorpusText{"OneMegabyte", licenceCorpus(1000000)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ApertiumSession, TwoHundredTextsInOneCallComeBackInTheirOrder) {
  std::shared_ptr<TranslationSession> session = installedSession("en", "es");
  std::vector<TranslationRequest> requests;
  for (int i = 0; i < 200; ++i) {
    requests.push_back({.sourceText = "The house has " + std::to_string(i) + " black dogs."});
  }
  const std::vector<TranslationResponse> responses = translate(*session, requests);
  ASSERT_EQ(responses.size(), 200u);
  for (int i = 0; i < 200; ++i) {
    EXPECT_EQ(responses[i].targetText, "La casa tiene " + std::to_string(i) + " perros negros.") << i;
  }
}

asio::awaitable<void> translateInto(std::shared_ptr<TranslationSession> session,
                                    std::vector<TranslationRequest> requests,
                                    std::vector<TranslationResponse>& responses, std::vector<std::string>& finished,
                                    std::string name) {
  responses = co_await session->translations(std::move(requests));
  finished.push_back(name);
}

TEST(ApertiumSession, OverlappingCallsAreServedInArrivalOrder) {
  std::shared_ptr<TranslationSession> session = installedSession("en", "es");
  std::vector<TranslationRequest> first;
  std::vector<TranslationRequest> second;
  for (int i = 0; i < 40; ++i) {
    first.push_back({.sourceText = "The house has " + std::to_string(i) + " black dogs."});
    second.push_back({.sourceText = "She has " + std::to_string(i) + " white cats."});
  }
  std::vector<TranslationResponse> firstResponses;
  std::vector<TranslationResponse> secondResponses;
  std::vector<std::string> finished;
  asio::io_context context;
  asio::co_spawn(context, translateInto(session, first, firstResponses, finished, "first"), asio::detached);
  asio::co_spawn(context, translateInto(session, second, secondResponses, finished, "second"), asio::detached);
  context.run();
  EXPECT_EQ(finished, (std::vector<std::string>{"first", "second"}));
  ASSERT_EQ(firstResponses.size(), 40u);
  ASSERT_EQ(secondResponses.size(), 40u);
  for (int i = 0; i < 40; ++i) {
    EXPECT_EQ(firstResponses[i].targetText, "La casa tiene " + std::to_string(i) + " perros negros.");
    EXPECT_NE(secondResponses[i].targetText.find(" " + std::to_string(i) + " "), std::string::npos)
        << secondResponses[i].targetText;
  }
}

// Killing any one program of a warm session costs no failed call: a call
// whose texts were in the pipeline is translated once more on a fresh one.
// Each program in turn, while a call is in the pipeline.
TEST(ApertiumSession, AProgramKilledDuringACallCostsItNothing) {
  std::shared_ptr<ApertiumSession> session =
      std::dynamic_pointer_cast<ApertiumSession>(installedSession("en", "es"));
  ASSERT_TRUE(session);
  const std::string text = licenceCorpus(60000);
  // A fresh pipeline's translation, as the call gets it again after a kill.
  const std::string expected = translateOne(*session, text);
  const std::size_t programs = session->processIds().size();
  ASSERT_GE(programs, 5u);
  for (std::size_t k = 0; k < programs; ++k) {
    const std::vector<pid_t> pids = session->processIds();
    ASSERT_EQ(pids.size(), programs);
    asio::io_context context;
    auto call = asio::co_spawn(context, session->translations({{.sourceText = text}}),
                               asio::use_future);
    asio::steady_timer killer(context, 30ms);
    killer.async_wait([&](const asio::error_code&) { ::kill(pids[k], SIGKILL); });
    context.run();
    const std::vector<TranslationResponse> responses = call.get();
    ASSERT_EQ(responses.size(), 1u);
    EXPECT_TRUE(responses[0].targetText == expected) << "program " << k;
    EXPECT_TRUE(eventually([&] { return processGone(pids[k]); })) << "program " << k;  // reaped: no zombie
  }
}

// Each program in turn, while the session is idle: the death is noticed when
// it happens, and the next call finds a fresh pipeline.
TEST(ApertiumSession, AProgramKilledWhileIdleCostsTheNextCallNothing) {
  std::shared_ptr<ApertiumSession> session =
      std::dynamic_pointer_cast<ApertiumSession>(installedSession("en", "es"));
  ASSERT_TRUE(session);
  EXPECT_EQ(translateOne(*session, "Hello, my friend."), "Hola, mi amigo.");
  const std::size_t programs = session->processIds().size();
  for (std::size_t k = 0; k < programs; ++k) {
    const std::vector<pid_t> pids = session->processIds();
    ASSERT_EQ(pids.size(), programs);
    ::kill(pids[k], SIGKILL);
    // Replaced without a call: a whole fresh pipeline runs again.
    EXPECT_TRUE(eventually([&] {
      const std::vector<pid_t> now = session->processIds();
      return now.size() == programs && std::find(now.begin(), now.end(), pids[k]) == now.end();
    })) << "program " << k;
    EXPECT_EQ(translateOne(*session, "Hello, my friend."), "Hola, mi amigo.") << "program " << k;
    for (pid_t pid : pids) EXPECT_TRUE(eventually([&] { return processGone(pid); })) << "program " << k;
  }
}

// A text that kills its pipeline every time costs two pipelines and then
// fails its call with the error; the session goes on working.
TEST(ApertiumSession, ATextThatKillsThePipelineTwiceFailsItsCall) {
  std::shared_ptr<ApertiumSession> session =
      sessionOf({{"perl", "-0", "-pe", "BEGIN { $| = 1 } if (/poison/) { print STDERR qq(poisoned\\n); exit 4 }"}});
  const std::string message = failureOf(*session, "a poison text");
  EXPECT_NE(message.find("perl exited with status 4"), std::string::npos) << message;
  EXPECT_NE(message.find("poisoned"), std::string::npos) << message;
  EXPECT_EQ(translateOne(*session, "a good text"), "a good text");
}

// A pipeline that dies before it answers anything is started three times;
// then every call fails at once with the start error, and nothing restarts in
// the background.
TEST(ApertiumSession, APipelineThatNeverAnswersIsStartedThreeTimesAtMost) {
  const std::filesystem::path starts =
      std::filesystem::path(testing::TempDir()) / ("lumaglot-starts-" + std::to_string(::getpid()));
  std::filesystem::remove(starts);
  std::shared_ptr<ApertiumSession> session = sessionOf(
      {{"sh", "-c", "echo started >> '" + starts.string() + "'; echo 'cannot read the dictionary' >&2; exit 3"}});
  std::vector<std::string> errors;
  for (int call = 0; call < 4; ++call) {
    try {
      translateOne(*session, "Hello");
      ADD_FAILURE() << "call " << call << " succeeded";
    } catch (const std::runtime_error& e) {
      errors.push_back(e.what());
    }
  }
  std::this_thread::sleep_for(300ms);  // room for a restart that must not come
  std::ifstream file(starts);
  std::size_t lines = 0;
  for (std::string line; std::getline(file, line);) ++lines;
  EXPECT_EQ(lines, 3u);
  ASSERT_EQ(errors.size(), 4u);
  for (const std::string& error : errors) EXPECT_NE(error.find("cannot read the dictionary"), std::string::npos) << error;
  EXPECT_EQ(errors[2], errors[3]);
  EXPECT_TRUE(eventually(noChildAtAll));
  std::filesystem::remove(starts);
}

TEST(ApertiumSession, ReleasingASessionLeavesNoProcessAndNoDescriptor) {
  const std::set<std::string> before = openPipes();
  std::vector<pid_t> pids;
  {
    std::shared_ptr<ApertiumSession> session =
        std::dynamic_pointer_cast<ApertiumSession>(installedSession("en", "ca"));
    ASSERT_TRUE(session);
    EXPECT_FALSE(translateOne(*session, "The house is big.").empty());
    pids = session->processIds();
    EXPECT_FALSE(noPipeBesides(before));
    for (pid_t pid : pids) EXPECT_FALSE(processGone(pid)) << pid;
  }
  ASSERT_FALSE(pids.empty());
  // The last reference may be dropped on the pool a moment after ours.
  for (pid_t pid : pids) {
    EXPECT_TRUE(eventually([&] { return processGone(pid); })) << pid;
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);  // already reaped: not our child any more
  }
  EXPECT_TRUE(eventually([&] { return noPipeBesides(before); }));
}

// The thread that drops the last reference only kills the programs; their
// exits are reaped on the session's executor, which here runs only when the
// test runs it. Until then they stay zombies.
TEST(ApertiumSession, ReleasingNeverWaitsForAProgram) {
  const std::set<std::string> pipesBefore = openPipes();
  const std::size_t pidfdsBefore = openPidDescriptors();
  asio::io_context context;
  std::shared_ptr<ApertiumSession> session = ApertiumSession::start({{"cat"}, {"cat"}}, context.get_executor());
  const std::vector<pid_t> pids = session->processIds();
  ASSERT_EQ(pids.size(), 2u);
  session.reset();
  for (pid_t pid : pids) EXPECT_TRUE(eventually([&] { return isZombie(pid); })) << pid;
  for (auto until = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < until;) {
    context.run_for(20ms);
    if (std::all_of(pids.begin(), pids.end(), processGone)) break;
  }
  for (pid_t pid : pids) EXPECT_TRUE(processGone(pid)) << pid;
  EXPECT_TRUE(noPipeBesides(pipesBefore));
  EXPECT_EQ(openPidDescriptors(), pidfdsBefore);
}

// Pipelines of ordinary programs show the session's own rules without Apertium.
TEST(ApertiumSession, AnEchoingPipelineGivesEveryTextBackUnchanged) {
  std::shared_ptr<ApertiumSession> session = sessionOf({{"cat"}, {"cat"}});
  const std::vector<std::string> texts{"", " ", "a\\b[c]d^e$f@g/h<i>j{k}~", "x.[]y", "line\n\nbreaks\r\n",
                                       "🍕 Привет", std::string(200000, 'w')};
  std::vector<TranslationRequest> requests;
  for (const std::string& text : texts) requests.push_back({.sourceText = text});
  const std::vector<TranslationResponse> responses = translate(*session, requests);
  ASSERT_EQ(responses.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(responses[i].targetText, texts[i]) << i;
}

TEST(ApertiumSession, NULCharactersNeverReachThePipeline) {
  std::shared_ptr<ApertiumSession> session = sessionOf({{"cat"}});
  const std::vector<TranslationResponse> responses =
      translate(*session, {{.sourceText = std::string("a\0b\0", 4)},
                           {.sourceText = std::string("\0", 1)}});
  ASSERT_EQ(responses.size(), 2u);
  EXPECT_EQ(responses[0].targetText, "ab");
  EXPECT_EQ(responses[1].targetText, "");
}

// An echoing pipeline hands each HTML text's stream form back: what comes out
// is the fragment rebuilt from the parse the session sent it in.
TEST(ApertiumSession, SendsAnHTMLTextInTheFormOfItsParse) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> parsed;  // the parse the request carries: of this
    std::string back;
  };
  const std::string nulInTag("<b\0>x</b>", 9);
  const std::vector<Case> cases{
      {"GivenParse", "A <b>very <i>big</i></b> dog &eacute;.", "A <b>very <i>big</i></b> dog &eacute;.",
       "A <b>very <i>big</i></b> dog é."},
      {"NoParseGiven", "A <b>very <i>big</i></b> dog &eacute;.", std::nullopt, "A <b>very <i>big</i></b> dog é."},
      // The session parses no text whose parse it is given.
      {"TheGivenParseIsWhatGoes", "<b>x</b>", "<i>y</i>", "<i>y</i>"},
      // NULs never reach the pipeline: the text is parsed again without them.
      {"NULInATagWithItsParse", nulInTag, nulInTag, "<b>x</b>"},
      {"NULInText", std::string("<b>x\0y</b>", 11), std::nullopt, "<b>xy</b>"},
      // A malformed fragment goes through as plain text: its references stay.
      {"MalformedAsText", "AT&amp;T <b", std::nullopt, "AT&amp;T <b"}};
  std::shared_ptr<ApertiumSession> session = sessionOf({{"cat"}});
  std::vector<TranslationRequest> requests;
  for (const Case& row : cases) {
    requests.push_back({.sourceText = row.text,
                        .format = TextFormat::html,
                        .fragment = row.parsed ? std::make_shared<const HTMLFragment>(parseHTMLFragment(*row.parsed))
                                               : nullptr});
  }
  const std::vector<TranslationResponse> responses = translate(*session, requests);
  ASSERT_EQ(responses.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(responses[i].targetText, cases[i].back) << cases[i].name;
}

TEST(ApertiumSession, ARepliesOutOfStepFailTheCall) {
  // A program that changes the marker block: the reply cannot be matched to its text.
  std::shared_ptr<ApertiumSession> session = sessionOf({{"sed", "-u", "-z", "s/lumaglot:/other:/"}});
  const std::string message = failureOf(*session, "Hello");
  EXPECT_NE(message.find("out of step"), std::string::npos) << message;
}

TEST(ApertiumSession, AReplyThatMissesItsDeadlineFailsTheCall) {
  // Reads nothing and answers nothing.
  std::shared_ptr<ApertiumSession> session =
      sessionOf({{"sleep", "600"}}, {.deadline = ReplyDeadline{.floor = 300ms, .startUp = 300ms}});
  const pid_t pid = session->processIds().front();
  const auto started = std::chrono::steady_clock::now();
  const std::string message = failureOf(*session, "Hello");
  EXPECT_NE(message.find("no translation within"), std::string::npos) << message;
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  // A failed session stops its pipeline at once.
  EXPECT_TRUE(eventually([&] { return processGone(pid); }));
}

TEST(ApertiumSession, AProgramThatExitsFailsTheCallWithWhatItSaid) {
  std::shared_ptr<ApertiumSession> session = sessionOf({{"sh", "-c", "echo 'cannot read the dictionary' >&2; exit 3"}});
  const std::string message = failureOf(*session, "Hello");
  EXPECT_NE(message.find("sh exited with status 3"), std::string::npos) << message;
  EXPECT_NE(message.find("cannot read the dictionary"), std::string::npos) << message;
}

// The program that failed is named first, before the one whose output it no
// longer read and which died of the broken pipe.
TEST(ApertiumSession, AFailureNamesTheProgramThatEndedBeforeItsBrokenPipe) {
  std::shared_ptr<ApertiumSession> session = sessionOf({{"yes"}, {"sh", "-c", "exit 3"}});
  const std::string message = failureOf(*session, "Hello");
  EXPECT_NE(message.find("(sh exited with status 3, yes was killed by signal 13)"), std::string::npos) << message;
}

// Error replies quote these messages: they must be one line of valid UTF-8
// even when a program's last words are cut inside a character.
TEST(ApertiumSession, FailureMessagesAreOneLineOfValidUTF8) {
  // 2000 three-byte characters and a line break: the last 2048 bytes start
  // inside a character.
  std::shared_ptr<ApertiumSession> session = sessionOf(
      {{"sh", "-c", "s=€€€€€€€€€€; printf 'first line\\n' >&2; for i in $(seq 200); do printf %s \"$s\" >&2; done;"
                    " echo >&2; exit 3"}});
  const std::string message = failureOf(*session, "Hello");
  EXPECT_TRUE(isValidUTF8(message)) << message;
  EXPECT_EQ(message.find('\n'), std::string::npos) << message;
  EXPECT_NE(message.find("sh exited with status 3"), std::string::npos) << message;
  EXPECT_NE(message.find("€€€"), std::string::npos) << message;
}

TEST(ApertiumSession, AProgramThatCannotStartFailsAndLeavesNothingBehind) {
  const std::set<std::string> before = openPipes();
  EXPECT_THROW(sessionOf({{"cat"}, {"lumaglot-no-such-program"}}), std::runtime_error);
  // On a loaded machine the started cat's pipes may close a moment later.
  EXPECT_TRUE(eventually([&] { return noPipeBesides(before); }));
  // No child left, not even a zombie (the started cat is reaped on the pool).
  EXPECT_TRUE(eventually(noChildAtAll));
}

// The access token stays in the server: no program of a pipeline has it in
// its environment, which still carries what the programs need.
TEST(ApertiumSession, PipelineProgramsDoNotInheritTheAccessToken) {
  ::setenv("QUORVANE_BRIDGE_TOKEN", "lumaglot-test-token", 1);
  std::shared_ptr<ApertiumSession> session = std::dynamic_pointer_cast<ApertiumSession>(installedSession("en", "es"));
  ::unsetenv("QUORVANE_BRIDGE_TOKEN");
  ASSERT_TRUE(session);
  EXPECT_EQ(translateOne(*session, "Hello, my friend."), "Hola, mi amigo.");
  const std::vector<pid_t> pids = session->processIds();
  ASSERT_GE(pids.size(), 5u);
  for (pid_t pid : pids) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/environ");
    const std::string environment((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_NE(environment.find(std::string("LC_CTYPE=C.UTF-8\0", 17)), std::string::npos) << pid;
    EXPECT_EQ(environment.find("lumaglot-test-token"), std::string::npos) << pid;
    EXPECT_EQ(environment.find("QUORVANE_BRIDGE_TOKEN"), std::string::npos) << pid;
  }
}

TEST(ApertiumSession, AnEmptyCallNeedsNoPipelineWork) {
  std::shared_ptr<ApertiumSession> session = sessionOf({{"cat"}});
  EXPECT_TRUE(translate(*session, {}).empty());
}

// Sessions of six pairs under a budget smaller than their first pipelines
// together, each pair given calls large enough to want four pipelines: every
// call is answered, extra pipelines start only while they fit, and idle
// sessions are stopped to make room. The measured memory settles under the
// budget after each pair; while a pair's first pipeline loads (it always
// starts) it may pass it by about one pipeline.
TEST(ApertiumEngineMemory, ALoadOverManyPairsStaysInTheBudget) {
  constexpr std::size_t BUDGET = 400 << 20;
  const auto budget = std::make_shared<MemoryBudget>(
      BUDGET, MemoryBudget::Options{.measureEvery = 200ms, .checkEvery = 200ms});
  ApertiumEngine engine(taskPool().get_executor(), "/usr/share/apertium/modes", debianPairCatalogue(),
                        {.pipelines = 4, .idleTime = 300s, .deadline = {}, .recycleTexts = 0, .memoryBudget = budget});
  const std::vector<std::pair<std::string, std::string>> pairs{{"en", "es"}, {"es", "en"}, {"en", "ca"},
                                                               {"ca", "en"}, {"es", "ca"}, {"ca", "es"}};
  std::atomic<bool> loading{true};
  std::atomic<std::size_t> peak{0};
  std::thread sampler([&] {
    while (loading) {
      std::size_t total = 0;
      for (pid_t pid : childProcesses()) total += processPSS(pid);
      peak = std::max<std::size_t>(peak, total);
      std::this_thread::sleep_for(20ms);
    }
  });
  std::vector<std::shared_ptr<TranslationSession>> sessions;  // held, as the session cache holds them
  std::size_t largestPipeline = 0;
  for (const auto& [source, target] : pairs) {
    std::shared_ptr<TranslationSession> session =
        asio::co_spawn(taskPool(), engine.makeSession({source}, {target}, std::nullopt), asio::use_future).get();
    sessions.push_back(session);
    std::vector<TranslationRequest> requests;
    for (int n = 0; n < 150; ++n) requests.push_back({.sourceText = "The house number " + std::to_string(n) + " is red."});
    auto first = asio::co_spawn(taskPool(), session->translations(requests), asio::use_future);
    auto second = asio::co_spawn(taskPool(), session->translations(requests), asio::use_future);
    for (auto* call : {&first, &second}) {
      const std::vector<TranslationResponse> responses = call->get();
      ASSERT_EQ(responses.size(), requests.size()) << source << "-" << target;
      for (const TranslationResponse& response : responses) EXPECT_FALSE(response.targetText.empty());
    }
    if (auto apertium = std::dynamic_pointer_cast<ApertiumSession>(session)) {
      for (const std::vector<pid_t>& pipeline : apertium->pipelineProcessIds()) {
        std::size_t bytes = 0;
        for (pid_t pid : pipeline) bytes += processPSS(pid);
        largestPipeline = std::max(largestPipeline, bytes);
      }
    }
    // The budget acts on the calls that come: a few small ones, as a page
    // sends them, and time for the stopped programs to go.
    for (int call = 0; call < 3; ++call) {
      asio::co_spawn(taskPool(), session->translations({{.sourceText = "Hello."}}), asio::use_future).get();
      std::this_thread::sleep_for(250ms);
    }
    std::size_t settled = 0;
    for (pid_t pid : childProcesses()) settled += processPSS(pid);
    EXPECT_LE(settled, BUDGET) << "after " << source << "-" << target;
  }
  loading = false;
  sampler.join();
  EXPECT_GT(largestPipeline, 0u);
  EXPECT_LE(peak.load(), BUDGET + largestPipeline);
}

class ApertiumEngineSessions : public testing::Test {
 protected:
  void SetUp() override {
    directory = std::filesystem::path(testing::TempDir()) / ("lumaglot-engine-modes-" + std::to_string(::getpid()));
    std::filesystem::remove_all(directory);
    std::filesystem::create_directories(directory);
  }
  void TearDown() override { std::filesystem::remove_all(directory); }
  std::filesystem::path directory;
};

TEST_F(ApertiumEngineSessions, StartTheInstalledModesPipeline) {
  // A mode whose one program is sed: parsed, given -z and started like Apertium's.
  std::ofstream(directory / "eng-kor.mode") << "sed -u 's/Hello/Annyeong/'\n";
  ApertiumEngine engine(taskPool().get_executor(), directory);
  std::shared_ptr<TranslationSession> session = engine.startSession({"en"}, {"ko"});
  EXPECT_EQ(translateOne(*session, "Hello, my friend."), "Annyeong, my friend.");
}

TEST_F(ApertiumEngineSessions, ReportAStartFailureAsOneLineOfValidUTF8) {
  std::ofstream(directory / "eng-kor.mode") << "cat | 'lumaglot-no-\xE2\x82-program\nhere'\n";
  ApertiumEngine engine(taskPool().get_executor(), directory);
  try {
    engine.startSession({"en"}, {"ko"});
    FAIL() << "the session started";
  } catch (const std::runtime_error& e) {
    const std::string message = e.what();
    EXPECT_TRUE(isValidUTF8(message)) << message;
    EXPECT_EQ(message.find('\n'), std::string::npos) << message;
    EXPECT_NE(message.find("Could not start the Apertium program lumaglot-no-"), std::string::npos) << message;
  }
}

// The mode's program disappears while the session runs, and then its
// pipeline dies: every start fails, calls fail fast with the start error, and
// after three failed starts nothing is tried for a while.
TEST_F(ApertiumEngineSessions, FailCallsFastWhenTheModeNamesAMissingProgram) {
  const std::filesystem::path program = directory / "lumaglot-test-echo";
  std::ofstream(program) << "#!/bin/sh\nexec cat\n";
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  std::ofstream(directory / "eng-kor.mode") << "'" << program.string() << "'\n";
  ApertiumEngine engine(taskPool().get_executor(), directory);
  std::shared_ptr<ApertiumSession> session =
      std::dynamic_pointer_cast<ApertiumSession>(engine.startSession({"en"}, {"ko"}));
  ASSERT_TRUE(session);
  EXPECT_EQ(translateOne(*session, "Hello"), "Hello");
  const std::vector<pid_t> pids = session->processIds();
  ASSERT_EQ(pids.size(), 1u);
  std::filesystem::remove(program);
  ::kill(pids[0], SIGKILL);
  EXPECT_TRUE(eventually([&] { return processGone(pids[0]); }));
  for (int call = 0; call < 4; ++call) {
    try {
      translateOne(*session, "Hello");
      ADD_FAILURE() << "call " << call << " succeeded";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("Could not start the Apertium program " + program.string()),
                std::string::npos)
          << e.what();
    }
  }
  EXPECT_TRUE(session->processIds().empty());
  EXPECT_TRUE(eventually(noChildAtAll));
}

TEST_F(ApertiumEngineSessions, RefuseAPairThatIsNotInstalled) {
  ApertiumEngine engine(taskPool().get_executor(), directory);
  EXPECT_THROW(engine.startSession({"en"}, {"es"}), std::runtime_error);
}

}  // namespace
}  // namespace lumaglot
