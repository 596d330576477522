// The native-messaging host end to end: the built binary, started as a
// browser starts it, driven through real pipes.
#include "native/native_messaging.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "base/bridge_error.h"
#include "native/native_framing.h"
#include "native_host.h"

namespace lumaglot {
namespace {

using nlohmann::json;
using testing_native::frame;
using testing_native::lengthField;
using testing_native::NativeHost;

const std::vector<std::string> nativeMode{"--native-messaging"};
// 19 bytes long, which is the length that the cut-off frames below announce.
const std::string health = R"({"action":"health"})";

// What a translation of no texts gives, with highFidelity where the request names no strategy. The
// comparison is of whole objects, so an extra member such as ok fails it too.
json emptyTranslation(const std::string& strategy = "highFidelity") {
  return {{"translations", json::array()},
          {"detected", json::array()},
          {"strategy", strategy},
          {"engine", "apple-translation"}};
}

// The reply parsed, or a JSON string saying what was wrong, so that a failed
// comparison shows it.
json parsed(const std::optional<std::string>& reply) {
  if (!reply) return "no reply";
  // The last argument turns exceptions off, so bad JSON comes back as a discarded value.
  const json value = json::parse(*reply, nullptr, false);
  return value.is_discarded() ? json("not JSON: " + *reply) : value;
}

// The type is asserted first because value() throws on anything but an object, such as the string
// that parsed() gives for a missing reply. The defaults handed to value() differ from what is
// expected, so an absent member fails the check as well.
void expectHealthReport(const json& reply) {
  ASSERT_TRUE(reply.is_object()) << reply;
  EXPECT_EQ(reply.value("ok", false), true) << reply;
  EXPECT_EQ(reply.value("engine", ""), "apple-translation") << reply;
  EXPECT_EQ(reply.value("port", 0), 41289) << reply;
  EXPECT_TRUE(reply.contains("installedPairs")) << reply;
}

// Exactly two members, ok and error. The default of true makes an absent ok fail, and the type of
// error is asserted before get, which throws on anything but a string.
void expectErrorReply(const json& reply) {
  ASSERT_TRUE(reply.is_object()) << reply;
  EXPECT_EQ(reply.size(), 2u) << reply;
  EXPECT_EQ(reply.value("ok", true), false) << reply;
  ASSERT_TRUE(reply.contains("error") && reply["error"].is_string()) << reply;
  EXPECT_FALSE(reply["error"].get<std::string>().empty()) << reply;
}

// The exchange is over: no more output, exit status 0, nothing on standard
// error.
void expectCleanEnd(NativeHost& host) {
  EXPECT_TRUE(host.outputEnds());
  EXPECT_EQ(host.waitForExit(), "exit 0");
  // Read after the exit, when the host itself can add nothing more.
  EXPECT_EQ(host.standardError(), "");
}

struct Ending {
  const char* name;
  std::string input;
  bool closeInput;  // false: the host must stop without the input ending
};

void PrintTo(const Ending& row, std::ostream* out) { *out << row.name; }

class NativeMessagingEnds : public testing::TestWithParam<Ending> {};

TEST_P(NativeMessagingEnds, WithoutAReply) {
  NativeHost host(nativeMode);
  // Goes out as one small write, so the pipe takes it whole even when the host stops after the
  // first four bytes.
  ASSERT_TRUE(host.send(GetParam().input));
  // Where the input stays open, the host has to end by its own decision; one still waiting for
  // bytes would make outputEnds run out of time.
  if (GetParam().closeInput) host.closeInput();
  expectCleanEnd(host);
}

// ZeroLength and LengthAboveLimit put a complete health request behind the bad field, and its
// going unanswered shows that no further frame is read. 0x13 is 19, so EndsInsideMessage brings 9
// of the 19 bytes it announces.
INSTANTIATE_TEST_SUITE_P(
    Frames, NativeMessagingEnds,
    testing::Values(Ending{"EmptyInput", "", true},
                    Ending{"ZeroLength", lengthField(0) + frame(health), false},
                    Ending{"LengthAboveLimit", lengthField(MAX_NATIVE_MESSAGE_BYTES + 1) + frame(health),
                           false},
                    Ending{"LargestLengthField", lengthField(0xffffffffu), false},
                    Ending{"EndsInsideLengthField", std::string("\x13\x00", 2), true},
                    Ending{"EndsAfterLengthField", lengthField(19), true},
                    Ending{"EndsInsideMessage", lengthField(19) + R"({"action")", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NativeMessaging, AnswersTheWholeFrameBeforeACutOne) {
  NativeHost host(nativeMode);
  // The second frame announces 19 bytes and brings one.
  ASSERT_TRUE(host.send(frame("{}") + lengthField(19) + "{"));
  host.closeInput();
  EXPECT_EQ(parsed(host.readReply()), emptyTranslation());
  expectCleanEnd(host);
}

TEST(NativeMessaging, HealthIsAnsweredAndTheHostWaitsForTheNextFrame) {
  NativeHost host(nativeMode);
  ASSERT_TRUE(host.send(frame(health)));
  expectHealthReport(parsed(host.readReply()));
  // Gives a host that ends after one reply time to be gone, so that the second exchange would
  // fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(host.send(frame(health)));
  expectHealthReport(parsed(host.readReply()));
  host.closeInput();
  expectCleanEnd(host);
}

TEST(NativeMessaging, OneShotHealthEndsWithoutReadingMore) {
  NativeHost host(nativeMode);
  // The input is left open, so the end has to come from oneShot. An answer to the second frame
  // would show up in expectCleanEnd as further output.
  ASSERT_TRUE(host.send(frame(R"({"action":"health","oneShot":true})") + frame("{}")));
  expectHealthReport(parsed(host.readReply()));
  expectCleanEnd(host);
}

TEST(NativeMessaging, LargestMessageIsReadWhole) {
  const std::string head = R"({"action":"health","padding":")";
  const std::string tail = R"("})";
  // head and tail count towards the limit, so the padding fills only what they leave.
  const std::string message =
      head + std::string(MAX_NATIVE_MESSAGE_BYTES - head.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(message.size(), MAX_NATIVE_MESSAGE_BYTES);
  NativeHost host(nativeMode);
  // The small frame behind the large one proves that it was consumed to its last byte: one byte
  // more or less, and the next length field would be misread.
  ASSERT_TRUE(host.send(frame(message) + frame("{}")));
  host.closeInput();
  expectHealthReport(parsed(host.readReply()));
  EXPECT_EQ(parsed(host.readReply()), emptyTranslation());
  expectCleanEnd(host);
}

TEST(NativeMessaging, FrameArrivingOneByteAtATimeIsAnswered) {
  NativeHost host(nativeMode);
  // Six separate writes, so the length field itself arrives in pieces too.
  for (const char byte : frame("{}")) {
    ASSERT_TRUE(host.send(std::string(1, byte)));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(parsed(host.readReply()), emptyTranslation());
  host.closeInput();
  expectCleanEnd(host);
}

TEST(NativeMessaging, FramesBackToBackAreAnsweredInOrder) {
  NativeHost host(nativeMode);
  // The three replies differ from one another, so a changed order would show.
  ASSERT_TRUE(host.send(frame("{}") + frame(health) + frame(R"({"strategy":"lowLatency"})")));
  host.closeInput();
  EXPECT_EQ(parsed(host.readReply()), emptyTranslation());
  expectHealthReport(parsed(host.readReply()));
  EXPECT_EQ(parsed(host.readReply()), emptyTranslation("lowLatency"));
  expectCleanEnd(host);
}

struct EmptyTranslation {
  const char* name;
  std::string message;
};

void PrintTo(const EmptyTranslation& row, std::ostream* out) { *out << row.name; }

class NativeMessagingTranslatesNothing : public testing::TestWithParam<EmptyTranslation> {};

// Only "health", exactly, asks for the health report; everything else is a
// translation, here of the empty list with the defaults filled in.
TEST_P(NativeMessagingTranslatesNothing, ForARequestWithoutTexts) {
  NativeHost host(nativeMode);
  ASSERT_TRUE(host.send(frame(GetParam().message)));
  host.closeInput();
  EXPECT_EQ(parsed(host.readReply()), emptyTranslation());
  expectCleanEnd(host);
}

// Null members count as absent. In the last row xx and yy are not refused, as there is no text to
// translate.
INSTANTIATE_TEST_SUITE_P(
    Actions, NativeMessagingTranslatesNothing,
    testing::Values(EmptyTranslation{"NoMembers", "{}"},
                    EmptyTranslation{"CapitalisedHealth", R"({"action":"Health"})"},
                    EmptyTranslation{"HealthWithSpace", R"({"action":"health "})"},
                    EmptyTranslation{"OtherAction", R"({"action":"status"})"},
                    EmptyTranslation{"EmptyAction", R"({"action":""})"},
                    EmptyTranslation{"NullMembers", R"({"action":null,"texts":null,"oneShot":null})"},
                    EmptyTranslation{"OneShotFalse", R"({"oneShot":false})"},
                    EmptyTranslation{"EmptyTexts", R"({"texts":[],"to":"xx","from":"yy"})"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NativeMessaging, UnreadableMessagesAreAnsweredAndTheExchangeGoesOn) {
  // Broken syntax, members of the wrong type, documents that are not objects, and bytes that
  // cannot occur in UTF-8. The third row asks for oneShot in a message that is otherwise unusable,
  // and the exchange still has to go on after it.
  const std::vector<std::string> unreadable{
      "not JSON",
      R"({"texts":"a"})",
      R"({"texts":"a","oneShot":true})",
      R"(["health"])",
      R"({"oneShot":1})",
      R"({"texts":["a",1]})",
      "\"health\"",
      std::string(R"({"texts":[")") + "\xff\xfe" + R"("]})",
  };
  std::string input;
  for (const std::string& message : unreadable) input += frame(message);
  // Ends the exchange without the input being closed, and shows that the host still works after
  // all the messages before it.
  input += frame(R"({"action":"health","oneShot":true})");
  NativeHost host(nativeMode);
  ASSERT_TRUE(host.send(input));
  for (const std::string& message : unreadable) {
    // Adds the message to failures reported inside the helper, which would otherwise not tell
    // which round they belong to.
    SCOPED_TRACE(message);
    expectErrorReply(parsed(host.readReply()));
  }
  expectHealthReport(parsed(host.readReply()));
  expectCleanEnd(host);
}

TEST(NativeMessaging, OneShotTranslationThatFailsIsAnsweredThenEnds) {
  NativeHost host(nativeMode);
  // oneShot must hold for a failed translation too, so the health request behind it stays
  // unanswered.
  ASSERT_TRUE(host.send(frame(R"({"texts":["Hello"],"from":"en","to":"ko","oneShot":true})") +
                        frame(health)));
  const json reply = parsed(host.readReply());
  expectErrorReply(reply);
  // The expected text is taken from BridgeError itself: what is checked is the kind of error and
  // its two languages, not a wording fixed here.
  EXPECT_EQ(reply.value("error", ""), BridgeError::unsupportedPair("en", "ko").errorDescription());
  expectCleanEnd(host);
}

// Detection finds English (or falls back to it); English to Korean is not a
// pair Apertium has.
TEST(NativeMessaging, TextsAloneAreTranslatedToKoreanFromADetectedSource) {
  NativeHost host(nativeMode);
  // Neither from nor to is given, so the error naming en and ko is what shows both the detected
  // source and the default target.
  ASSERT_TRUE(host.send(frame(R"({"texts":["The house is big."]})")));
  host.closeInput();
  const json reply = parsed(host.readReply());
  expectErrorReply(reply);
  EXPECT_EQ(reply.value("error", ""), BridgeError::unsupportedPair("en", "ko").errorDescription());
  expectCleanEnd(host);
}

TEST(NativeMessaging, TranslatesWithTheRealEngine) {
  NativeHost host(nativeMode);
  ASSERT_TRUE(host.send(frame(R"({"texts":["The house is big.","Hello"],"from":"en","to":"es"})") +
                        frame(R"({"texts":["The house is big."],"to":"es"})")));
  host.closeInput();
  const json given = parsed(host.readReply());
  ASSERT_TRUE(given.is_object()) << given;
  // A braced list of plain strings becomes a JSON array; nlohmann makes an object only of a list
  // of pairs that each start with a string.
  EXPECT_EQ(given.value("translations", json()), json({"La casa es grande.", "Hola"})) << given;
  // One entry for each text, even though from was given and nothing had to be detected.
  EXPECT_EQ(given.value("detected", json()), json({"en", "en"})) << given;
  EXPECT_EQ(given.value("engine", ""), "apple-translation") << given;
  // A successful translation has no ok member, unlike the health report and the error reply.
  EXPECT_FALSE(given.contains("ok")) << given;
  // No from: the source is detected.
  const json detected = parsed(host.readReply());
  EXPECT_EQ(detected.value("translations", json()), json({"La casa es grande."})) << detected;
  EXPECT_EQ(detected.value("detected", json()), json({"en"})) << detected;
  expectCleanEnd(host);
}

// The children of a process, read from every thread's list in /proc.
std::vector<pid_t> childrenOf(pid_t pid) {
  std::vector<pid_t> children;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  // The kernel lists a child under the thread that started it, so the main thread's list alone
  // could miss some.
  for (const auto& task : std::filesystem::directory_iterator(tasks)) {
    std::ifstream list(task.path() / "children");
    for (pid_t child = 0; list >> child;) children.push_back(child);
  }
  return children;
}

// Ended: reaped, or a zombie that nobody has waited for yet.
bool ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  // Without a readable stat line the process is taken as gone.
  if (!std::getline(stat, line)) return true;
  // The program's name stands in parentheses and may contain some itself, so the state is looked
  // for after the last one: in "12 (a) b) Z 1" the match starts at the second closing parenthesis.
  const std::size_t end = line.rfind(')');
  return end != std::string::npos && line.compare(end, 3, ") Z") == 0;
}

// A stopped program never sees its input close, and the programs after it
// wait on it: the host must take its whole pipeline with it when it ends.
TEST(NativeMessaging, EndingTakesAStoppedPipelineWithIt) {
  NativeHost host(nativeMode);
  ASSERT_TRUE(host.send(frame(R"({"texts":["The house is big."],"from":"en","to":"es"})")));
  // Waiting for the reply makes sure that the pipeline has been started before its processes are
  // listed.
  ASSERT_TRUE(host.readReply());
  const std::vector<pid_t> programs = childrenOf(host.processId());
  ASSERT_GT(programs.size(), 2u);
  // One from the middle, so that programs stand on both sides of it in the list: of 7, index 3 is
  // stopped.
  ASSERT_EQ(::kill(programs[programs.size() / 2], SIGSTOP), 0);
  host.closeInput();
  EXPECT_EQ(host.waitForExit(), "exit 0");
  // The programs may take a moment to disappear after the host has exited, so they are given up to
  // ten seconds.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::vector<pid_t> left = programs;
  while (!left.empty() && std::chrono::steady_clock::now() < deadline) {
    std::erase_if(left, ended);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  for (const pid_t pid : left) ::kill(pid, SIGKILL);  // ours: the host started them
  EXPECT_TRUE(left.empty()) << left.size() << " of " << programs.size() << " programs outlived the host";
}

TEST(NativeMessaging, TranslatesHTMLFragmentsWithTheRealEngine) {
  NativeHost host(nativeMode);
  ASSERT_TRUE(host.send(frame(R"({"texts":["The <b>big</b> house."],"from":"en","to":"es","format":"html"})") +
                        frame(R"({"texts":["a"],"from":"en","to":"es","format":"xml"})")));
  host.closeInput();
  const json translated = parsed(host.readReply());
  // Spanish puts the adjective after the noun here, and the b tags have to move along with it.
  EXPECT_EQ(translated.value("translations", json()), json({"La casa <b>grande</b>."})) << translated;
  const json refused = parsed(host.readReply());
  expectErrorReply(refused);
  EXPECT_EQ(refused.value("error", ""), "member \"format\" must be \"text\" or \"html\", not \"xml\"");
  expectCleanEnd(host);
}

struct TokenSetting {
  const char* name;
  std::vector<std::string> arguments;
  EnvironmentChanges environment;
};

void PrintTo(const TokenSetting& row, std::ostream* out) { *out << row.name; }

// Runs the same two requests for each way of setting a token.
class NativeMessagingWithToken : public testing::TestWithParam<TokenSetting> {};

// The browser decides which extension may start the host; a configured token
// is not asked of native requests.
TEST_P(NativeMessagingWithToken, ServesRequestsWithoutIt) {
  NativeHost host(GetParam().arguments, GetParam().environment);
  ASSERT_TRUE(host.send(frame("{}") + frame(health)));
  host.closeInput();
  EXPECT_EQ(parsed(host.readReply()), emptyTranslation());
  const json report = parsed(host.readReply());
  expectHealthReport(report);
  // Proves that the token did reach the host; without this the test would also pass if the setting
  // had been ignored.
  EXPECT_EQ(report.value("authRequired", false), true) << report;
  expectCleanEnd(host);
}

// In the last row --native-messaging is the value of --token and must select the mode as well.
INSTANTIATE_TEST_SUITE_P(
    Tokens, NativeMessagingWithToken,
    testing::Values(TokenSetting{"Environment", {"--native-messaging"}, {{"QUORVANE_BRIDGE_TOKEN", "s3cret"}}},
                    TokenSetting{"Option", {"--token", "s3cret", "--native-messaging"}, {}},
                    TokenSetting{"TokenIsTheModeArgument", {"--token", "--native-messaging"}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NativeMessaging, ClosedOutputDoesNotKillTheHost) {
  NativeHost host(nativeMode);
  // Closed before the first request, so the replies meet a pipe without a reader.
  host.closeOutput();
  ASSERT_TRUE(host.send(frame(health) + frame("{}") + frame(health)));
  host.closeInput();
  // A host killed by SIGPIPE would give "signal 13" on Linux. expectCleanEnd is not used because
  // it reads the output, which is closed here.
  EXPECT_EQ(host.waitForExit(), "exit 0");
  EXPECT_EQ(host.standardError(), "");
}

// A text already in the target language comes back unchanged without the
// engine: a reply far larger than the pipe, cut off by the reader mid-write.
TEST(NativeMessaging, OutputClosedMidReplyDoesNotKillTheHost) {
  // 4 MiB against a pipe that holds 64 KiB by default on Linux: once 4096 bytes are read, most of
  // the reply still has to be written when the reader goes.
  const std::string text(4 * 1024 * 1024, 'a');
  NativeHost host(nativeMode);
  ASSERT_TRUE(host.send(frame(R"({"texts":[")" + text + R"("],"from":"es","to":"es"})")));
  ASSERT_TRUE(host.readPart(4096));
  host.closeOutput();
  // Fails if the host has given up its input because of the lost reply.
  ASSERT_TRUE(host.send(frame(health)));
  host.closeInput();
  EXPECT_EQ(host.waitForExit(), "exit 0");
  EXPECT_EQ(host.standardError(), "");
}

TEST(NativeMessaging, ChromiumOriginArgumentSelectsTheHost) {
  // Without --native-messaging: the extension origin that Chromium passes as the first argument
  // has to be enough.
  NativeHost host({"chrome-extension://abcdefghijklmnopabcdefghijklmnop/"});
  ASSERT_TRUE(host.send(frame(R"({"action":"health","oneShot":true})")));
  expectHealthReport(parsed(host.readReply()));
  expectCleanEnd(host);
}

}  // namespace
}  // namespace lumaglot
