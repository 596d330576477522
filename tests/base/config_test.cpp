/*
 * Tests the two sources of settings: command line arguments through Config::parse, and environment
 * values through tokenFromEnvironment and parseMaxConnections. Parse rows state only how the
 * result differs from a default Config, and the fixture clears the token variable first, because
 * parse takes its default token from there. Malformed or unknown arguments are passed over without
 * an error, whereas a bad connection limit throws std::invalid_argument.
 */
#include "base/config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace lumaglot {
namespace {

constexpr const char* TOKEN_VARIABLE = "QUORVANE_BRIDGE_TOKEN";

// Sets or clears the token variable for one test and puts back what was there.
class TokenEnvironment : public testing::Test {
 protected:
  // The value is copied into a string before unsetenv, since the pointer from getenv may not
  // outlive a change to the environment.
  void SetUp() override {
    if (const char* value = std::getenv(TOKEN_VARIABLE)) saved = value;
    unsetenv(TOKEN_VARIABLE);
  }
  // An optional keeps "was unset" apart from "was set but empty", so both are restored as they
  // were.
  void TearDown() override {
    if (saved) {
      setenv(TOKEN_VARIABLE, saved->c_str(), 1);
    } else {
      unsetenv(TOKEN_VARIABLE);
    }
  }
  static void setToken(const char* value) { setenv(TOKEN_VARIABLE, value, 1); }

 private:
  std::optional<std::string> saved;
};

// Takes the vector by value so that a program name can be put in front; parse skips index 0, and
// without it the first real argument would be lost.
Config parseArguments(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), "/usr/bin/lumaglot");
  return Config::parse(arguments);
}

// Compares field by field with EXPECT, so one run reports every listed field that differs. A field
// added to Config goes unchecked until it gets a line here.
void expectSameConfig(const Config& actual, const Config& expected) {
  EXPECT_EQ(actual.host, expected.host);
  EXPECT_EQ(actual.port, expected.port);
  EXPECT_EQ(actual.token, expected.token);
  EXPECT_EQ(actual.testText, expected.testText);
  EXPECT_EQ(actual.testFrom, expected.testFrom);
  EXPECT_EQ(actual.testTo, expected.testTo);
  EXPECT_EQ(actual.testStrategy, expected.testStrategy);
  EXPECT_EQ(actual.selftest, expected.selftest);
}

// Arguments after argument 0, and how the result differs from the defaults.
struct ParseCase {
  const char* name;
  std::vector<std::string> arguments;
  // Applied to a default Config to build the expected record.
  std::function<void(Config&)> change;
};
// WithParamInterface instead of TestWithParam, because TokenEnvironment already derives from
// testing::Test and a second Test base would be ambiguous.
class ConfigParse : public TokenEnvironment, public testing::WithParamInterface<ParseCase> {};

TEST_P(ConfigParse, GivesTheExpectedRecord) {
  Config expected;
  GetParam().change(expected);
  expectSameConfig(parseArguments(GetParam().arguments), expected);
}

const auto unchanged = [](Config&) {};
// Returns a function that holds its own copy of the value, since it is called long after this one
// has returned.
const auto port = [](std::uint16_t value) { return [value](Config& c) { c.port = value; }; };

// A port is digits with at most one sign, and the result must lie in 0 to 65535, so "-0" is 0 but
// "-1" is refused. The huge value is 2^64 + 65455: arithmetic that wrapped at 64 bits would turn
// it into the valid port 65455. A refused value is not consumed but examined as the next argument,
// which is why "--port --selftest" turns the self test on.
INSTANTIATE_TEST_SUITE_P(Ports, ConfigParse, testing::Values(
    ParseCase{"Largest", {"--port", "65535"}, port(65535)},
    ParseCase{"OnePastLargest", {"--port", "65536"}, unchanged},
    ParseCase{"TenTimesTooLarge", {"--port", "655350"}, unchanged},
    ParseCase{"FarTooLargeDoesNotWrap", {"--port", "18446744073709617071"}, unchanged},
    ParseCase{"TrailingLetter", {"--port", "8080x"}, unchanged},
    ParseCase{"MinusOne", {"--port", "-1"}, unchanged},
    ParseCase{"SignAlone", {"--port", "+"}, unchanged},
    ParseCase{"MinusAlone", {"--port", "-"}, unchanged},
    ParseCase{"DoubleSign", {"--port", "+-80"}, unchanged},
    ParseCase{"Empty", {"--port", ""}, unchanged},
    ParseCase{"LeadingSpace", {"--port", " 80"}, unchanged},
    ParseCase{"TrailingSpace", {"--port", "80 "}, unchanged},
    ParseCase{"PlusSign", {"--port", "+80"}, port(80)},
    ParseCase{"MinusZero", {"--port", "-0"}, port(0)},
    ParseCase{"MinusZeros", {"--port", "-000"}, port(0)},
    ParseCase{"LeadingZeros", {"--port", "080"}, port(80)},
    ParseCase{"Zero", {"--port", "0"}, port(0)},
    ParseCase{"LastArgument", {"--port"}, unchanged},
    ParseCase{"UnusableValueIsExaminedAsOption", {"--port", "--selftest"},
              [](Config& c) { c.selftest = true; }},
    ParseCase{"UnusableValueThenHost", {"--port", "x", "--host", "h"},
              [](Config& c) { c.host = "h"; }},
    ParseCase{"LastOneWins", {"--port", "1", "--port", "2"}, port(2)},
    ParseCase{"InvalidLaterValueKeepsEarlier", {"--port", "1", "--port", "x"}, port(1)}),
    [](const auto& info) { return std::string(info.param.name); });

// Unlike the port, host and token take whatever follows, even an option name or an empty string,
// and that word is then not examined again. In EmptyValuesAreTaken only the host differs from the
// defaults, as the token is empty there anyway. Names must match exactly, so "--port=80" is an
// unknown argument.
INSTANTIATE_TEST_SUITE_P(Options, ConfigParse, testing::Values(
    ParseCase{"NoArguments", {}, unchanged},
    ParseCase{"HostLastArgument", {"--host"}, unchanged},
    ParseCase{"HostTwice", {"--host", "a", "--host", "b"}, [](Config& c) { c.host = "b"; }},
    ParseCase{"HostTakesOptionLikeValue", {"--host", "--port"}, [](Config& c) { c.host = "--port"; }},
    ParseCase{"HostValueNotExaminedAsOption", {"--host", "--selftest"},
              [](Config& c) { c.host = "--selftest"; }},
    ParseCase{"Token", {"--token", "x"}, [](Config& c) { c.token = "x"; }},
    ParseCase{"TokenTakesNativeMessagingFlag", {"--token", "--native-messaging"},
              [](Config& c) { c.token = "--native-messaging"; }},
    ParseCase{"TokenLastArgument", {"--token"}, unchanged},
    ParseCase{"Strategy", {"--strategy", "lowLatency"}, [](Config& c) { c.testStrategy = "lowLatency"; }},
    ParseCase{"StrategyLastArgument", {"--strategy"}, unchanged},
    ParseCase{"Selftest", {"--selftest"}, [](Config& c) { c.selftest = true; }},
    ParseCase{"EmptyValuesAreTaken", {"--host", "", "--token", ""}, [](Config& c) { c.host = ""; }},
    ParseCase{"WrongLetterCase", {"--PORT", "80", "--Host", "h", "--SELFTEST"}, unchanged},
    ParseCase{"EqualsSignForm", {"--port=80", "--host=h", "--test=hi"}, unchanged},
    ParseCase{"UnknownArgumentsPassedOver", {"--native-messaging", "chrome-extension://id/", "x"}, unchanged},
    ParseCase{"MixedOrder", {"junk", "--selftest", "--host", "0.0.0.0", "more", "--port", "8080"},
              [](Config& c) { c.selftest = true, c.host = "0.0.0.0", c.port = 8080; }}),
    [](const auto& info) { return std::string(info.param.name); });

// The text is taken whatever it looks like, but the two languages after it are optional and stop
// at a word starting with two dashes. For "--test hello en --port 8080" the text is "hello", the
// source "en", the target keeps its default and the port is still read. For "--test --port 9000"
// the text is "--port" and the source "9000", so the port does not change. A second "--test"
// without languages replaces only the text.
INSTANTIATE_TEST_SUITE_P(TestTranslation, ConfigParse, testing::Values(
    ParseCase{"LastArgument", {"--test"}, unchanged},
    ParseCase{"TextOnly", {"--test", "hi"}, [](Config& c) { c.testText = "hi"; }},
    ParseCase{"TextAndLanguages", {"--test", "hi", "en", "ja"},
              [](Config& c) { c.testText = "hi", c.testFrom = "en", c.testTo = "ja"; }},
    ParseCase{"FourthValuePassedOver", {"--test", "hi", "en", "ja", "de"},
              [](Config& c) { c.testText = "hi", c.testFrom = "en", c.testTo = "ja"; }},
    ParseCase{"SourceThenOption", {"--test", "hello", "en", "--port", "8080"},
              [](Config& c) { c.testText = "hello", c.testFrom = "en", c.port = 8080; }},
    ParseCase{"OptionAfterText", {"--test", "hello", "--port", "8080"},
              [](Config& c) { c.testText = "hello", c.port = 8080; }},
    ParseCase{"SelftestAfterText", {"--test", "hi", "--selftest"},
              [](Config& c) { c.testText = "hi", c.selftest = true; }},
    ParseCase{"TextLooksLikeOption", {"--test", "--port", "9000"},
              [](Config& c) { c.testText = "--port", c.testFrom = "9000"; }},
    ParseCase{"SingleDashLanguagesTaken", {"--test", "hi", "-x", "-y"},
              [](Config& c) { c.testText = "hi", c.testFrom = "-x", c.testTo = "-y"; }},
    ParseCase{"EmptyTextAndSource", {"--test", "", ""},
              [](Config& c) { c.testText = "", c.testFrom = ""; }},
    ParseCase{"SecondTestKeepsEarlierLanguages", {"--test", "a", "en", "ja", "--test", "b"},
              [](Config& c) { c.testText = "b", c.testFrom = "en", c.testTo = "ja"; }},
    ParseCase{"StrategyWithTest", {"--test", "hi", "en", "--strategy", "lowLatency"},
              [](Config& c) { c.testText = "hi", c.testFrom = "en", c.testStrategy = "lowLatency"; }}),
    [](const auto& info) { return std::string(info.param.name); });

// The self test flag at index 0 has no effect, and an empty vector, with no program name at all,
// must be accepted too.
TEST_F(TokenEnvironment, ArgumentZeroIsNeverLookedAt) {
  expectSameConfig(Config::parse({"--selftest"}), Config());
  expectSameConfig(Config::parse({}), Config());
}

TEST_F(TokenEnvironment, DefaultTokenIsEmptyWhenTheVariableIsUnset) {
  EXPECT_EQ(tokenFromEnvironment(), "");
  EXPECT_EQ(Config().token, "");
  EXPECT_EQ(parseArguments({}).token, "");
}

// Blanks and tabs are kept: the token is neither trimmed nor checked.
TEST_F(TokenEnvironment, DefaultTokenIsTheVariableUnchanged) {
  setToken("  s3cret\t");
  EXPECT_EQ(tokenFromEnvironment(), "  s3cret\t");
  EXPECT_EQ(parseArguments({"--port", "80"}).token, "  s3cret\t");
}

TEST_F(TokenEnvironment, EmptyVariableMeansNoToken) {
  setToken("");
  EXPECT_EQ(parseArguments({}).token, "");
}

// A final "--token" has no value to take, so the token from the environment stays in force.
TEST_F(TokenEnvironment, TokenOptionReplacesTheVariable) {
  setToken("from-env");
  EXPECT_EQ(parseArguments({"--token", "x"}).token, "x");
  EXPECT_EQ(parseArguments({"--token"}).token, "from-env");
}

// Guards against caching the variable, for instance in a static, which would make the second parse
// return "first".
TEST_F(TokenEnvironment, VariableIsReadAnewForEveryParse) {
  setToken("first");
  EXPECT_EQ(parseArguments({}).token, "first");
  setToken("second");
  EXPECT_EQ(parseArguments({}).token, "second");
  unsetenv(TOKEN_VARIABLE);
  EXPECT_EQ(parseArguments({}).token, "");
}

// Only parse brings in the variable. The parse tables rely on this when they build their expected
// records from a plain Config.
TEST_F(TokenEnvironment, AConfigMadeByHandReadsNoEnvironment) {
  setToken("from-env");
  EXPECT_EQ(Config().token, "");
}

struct ConnectionsValue {
  const char* name;
  // Nothing stands for an unset variable, which is different from an empty one: unset gives the
  // default, empty is refused.
  std::optional<std::string_view> value;
  std::optional<std::size_t> expected;  // nothing: refused
};
class ParseMaxConnections : public testing::TestWithParam<ConnectionsValue> {};
TEST_P(ParseMaxConnections, TakesAPlainNumberInRangeOnly) {
  const ConnectionsValue& row = GetParam();
  // Accepted rows end here; the rest must throw.
  if (row.expected) {
    EXPECT_EQ(parseMaxConnections(row.value), *row.expected);
    return;
  }
  try {
    parseMaxConnections(row.value);
    FAIL() << "accepted";
  } catch (const std::invalid_argument& e) {
    const std::string line = e.what();
    // Checks just the start of the message, so more text may follow the range.
    EXPECT_EQ(line.rfind("LUMAGLOT_MAX_CONNECTIONS must be a whole number from 1 to 65536", 0), 0u) << line;
    // Matters most for the LineBreak row, where the refused value itself contains a newline that
    // must not reach the message unchanged.
    EXPECT_EQ(line.find('\n'), std::string::npos);
  }
}
// Stricter than the port option: "+5" is refused here while "--port +80" is taken. Leading zeros
// are fine, so "0064" is 64. The bounds are tried on both sides, with 1 and 65536 accepted, 0 and
// 65537 refused, and the twenty nines do not fit in 64 bits.
INSTANTIATE_TEST_SUITE_P(Table, ParseMaxConnections, testing::Values(
    ConnectionsValue{"Unset", std::nullopt, DEFAULT_MAX_CONNECTIONS},
    ConnectionsValue{"One", "1", 1},
    ConnectionsValue{"Largest", "65536", 65536},
    ConnectionsValue{"LeadingZeros", "0064", 64},
    ConnectionsValue{"Zero", "0", std::nullopt},
    ConnectionsValue{"OverTheLargest", "65537", std::nullopt},
    ConnectionsValue{"Empty", "", std::nullopt},
    ConnectionsValue{"Signed", "+5", std::nullopt},
    ConnectionsValue{"Blank", " 5", std::nullopt},
    ConnectionsValue{"Huge", "99999999999999999999", std::nullopt},
    ConnectionsValue{"LineBreak", "5\nX", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lumaglot
