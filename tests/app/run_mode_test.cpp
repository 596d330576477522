#include "app/run_mode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/config.h"

namespace lumaglot {
namespace {

struct ModeCase {
  const char* name;
  std::vector<std::string> arguments;  // after argument 0
  RunMode mode;
};
class ChooseRunMode : public testing::TestWithParam<ModeCase> {};

// As the entry does it: the same arguments are parsed and then examined.
TEST_P(ChooseRunMode, PicksTheFirstModeThatApplies) {
  std::vector<std::string> arguments = GetParam().arguments;
  arguments.insert(arguments.begin(), "lumaglot");
  EXPECT_EQ(chooseRunMode(Config::parse(arguments), arguments), GetParam().mode);
}

INSTANTIATE_TEST_SUITE_P(Table, ChooseRunMode, testing::Values(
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

TEST(ChooseRunMode, ArgumentZeroNeverSelectsNative) {
  const std::vector<std::string> arguments = {"chrome-extension://id/"};
  EXPECT_EQ(chooseRunMode(Config::parse(arguments), arguments), RunMode::server);
}

}  // namespace
}  // namespace lumaglot
