/*
 * Checks how the program picks its run mode from the command line, first by calling chooseRunMode
 * directly and then by running the built binary. The table feeds one argument list both to
 * Config::parse and to chooseRunMode, because the decision needs the parsed record as well as the
 * raw arguments. The Entry test starts child processes and compares their output with usageText()
 * and versionText(), and the usage also with the README, so those texts have to change together.
 */
#include "app/run_mode.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/config.h"
#include "tests/support/run_process.h"

namespace lumaglot {
namespace {

struct ModeCase {
  const char* name;
  // The fixture puts a program name in front, so the first entry here ends up at index 1.
  std::vector<std::string> arguments;  // after argument 0
  RunMode mode;
};
class ChooseRunMode : public testing::TestWithParam<ModeCase> {};

// As the entry does it: the same arguments are parsed and then examined.
TEST_P(ChooseRunMode, PicksTheFirstModeThatApplies) {
  // A copy, since GetParam() hands out a const reference and the program name still has to be
  // inserted.
  std::vector<std::string> arguments = GetParam().arguments;
  arguments.insert(arguments.begin(), "lumaglot");
  EXPECT_EQ(chooseRunMode(Config::parse(arguments), arguments), GetParam().mode);
}

INSTANTIATE_TEST_SUITE_P(Table, ChooseRunMode, testing::Values(
    ModeCase{"Help", {"--help"}, RunMode::help},
    ModeCase{"ShortHelp", {"-h"}, RunMode::help},
    ModeCase{"HelpWinsOverEverything", {"--selftest", "--native-messaging", "--version", "-h"}, RunMode::help},
    ModeCase{"Version", {"--port", "80", "--version"}, RunMode::version},
    ModeCase{"VersionWinsOverSelftest", {"--selftest", "--version"}, RunMode::version},
    ModeCase{"HelpWithValueIsUnknown", {"--help=1", "-H"}, RunMode::server},
    ModeCase{"NoArguments", {}, RunMode::server},
    ModeCase{"SelftestWinsOverNative", {"--selftest", "--native-messaging"}, RunMode::selftest},
    ModeCase{"SelftestWinsOverTest", {"--test", "hi", "--selftest"}, RunMode::selftest},
    ModeCase{"NativeFlag", {"--native-messaging"}, RunMode::nativeMessaging},
    ModeCase{"NativeWinsOverTest", {"--test", "hi", "--native-messaging"}, RunMode::nativeMessaging},
    ModeCase{"MozOriginAfterTest", {"--test", "hi", "moz-extension://abc/"}, RunMode::nativeMessaging},
    ModeCase{"ChromeOriginNotFirst", {"--port", "80", "chrome-extension://id/"}, RunMode::nativeMessaging},
    ModeCase{"BareChromePrefix", {"chrome-extension://"}, RunMode::nativeMessaging},
    ModeCase{"FlagTakenAsTokenValue", {"--token", "--native-messaging"}, RunMode::nativeMessaging},
    ModeCase{"OriginTakenAsTestText", {"--test", "chrome-extension://id/"}, RunMode::nativeMessaging},
    ModeCase{"OriginTakenAsHostValue", {"--host", "moz-extension://x"}, RunMode::nativeMessaging},
    ModeCase{"OriginFurtherIn", {"xchrome-extension://id/"}, RunMode::server},
    ModeCase{"OriginInsideText", {"--test", "see chrome-extension://id/"}, RunMode::testTranslation},
    ModeCase{"OriginWrongCase", {"Chrome-Extension://id/"}, RunMode::server},
    ModeCase{"OriginPrefixIncomplete", {"moz-extension:/x"}, RunMode::server},
    ModeCase{"NativeFlagWithValue", {"--native-messaging=1"}, RunMode::server},
    ModeCase{"NativeFlagWrongCase", {"--Native-Messaging"}, RunMode::server},
    ModeCase{"TestText", {"--test", "hi"}, RunMode::testTranslation},
    ModeCase{"TestWithEmptyText", {"--test", ""}, RunMode::testTranslation},
    ModeCase{"TestWithoutText", {"--test"}, RunMode::server},
    ModeCase{"OtherOptions", {"--host", "0.0.0.0", "--port", "8080"}, RunMode::server}),
    [](const auto& info) { return std::string(info.param.name); });

// The binary itself: help and version print on standard output and exit 0,
// without starting a server; the usage is the README's Command line block.
TEST(Entry, HelpPrintsTheReadmeUsageAndVersionItsLine) {
  std::ifstream readme(std::string(LUMAGLOT_SOURCE_DIR) + "/README.md");
  const std::string text((std::istreambuf_iterator<char>(readme)), std::istreambuf_iterator<char>());
  const std::size_t section = text.find("## Command line");
  ASSERT_NE(section, std::string::npos);
  // The 4 steps over three backticks and the newline. The opening fence must carry no language
  // tag, or this search passes it by. The newline before the closing fence stays in the block, so
  // usageText() must end with one too.
  const std::size_t start = text.find("```\n", section) + 4;
  const std::string block = text.substr(start, text.find("```", start) - start);
  EXPECT_EQ(block, usageText());
  for (const char* flag : {"--help", "-h"}) {
    // The port option comes first to show that the flag works in a later position. A child that
    // started serving instead would run into the 20 second limit and set timedOut.
    const ProcessResult run = runProcess({LUMAGLOT_BINARY, "--port", "1", flag}, {}, std::chrono::seconds(20));
    EXPECT_FALSE(run.timedOut) << flag;
    EXPECT_EQ(run.exitStatus, 0) << flag;
    EXPECT_EQ(run.standardOutput, usageText()) << flag;
    EXPECT_EQ(run.standardError, "") << flag;
  }
  const ProcessResult version = runProcess({LUMAGLOT_BINARY, "--version"}, {}, std::chrono::seconds(20));
  EXPECT_EQ(version.exitStatus, 0);
  EXPECT_EQ(version.standardOutput, versionText());
  EXPECT_TRUE(version.standardOutput.starts_with("lumaglot ")) << version.standardOutput;
  // Other unknown arguments are still skipped.
  const ProcessResult selftest = runProcess({LUMAGLOT_BINARY, "--frobnicate", "--selftest"}, {}, std::chrono::seconds(20));
  EXPECT_EQ(selftest.exitStatus, 0) << selftest.standardError;
}

// The same kind of origin at index 1 selects native messaging, as the BareChromePrefix row shows;
// here it stands where the program name belongs.
TEST(ChooseRunMode, ArgumentZeroNeverSelectsNative) {
  const std::vector<std::string> arguments = {"chrome-extension://id/"};
  EXPECT_EQ(chooseRunMode(Config::parse(arguments), arguments), RunMode::server);
}

}  // namespace
}  // namespace lumaglot
