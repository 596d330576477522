/*
 * Checks how parsePipelineSettings turns optional texts and a core count into pipeline settings.
 * An absent text takes its default, and only the number of pipelines depends on the cores. A text
 * that is present must be a plain whole number within its range; otherwise the call throws
 * std::invalid_argument with a message that begins with the variable's name. The tests cover the
 * defaults, the accepted limits and the refused values in that order.
 */
#include "apertium/pipeline_settings.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace lumaglot {
namespace {

using namespace std::chrono_literals;

TEST(PipelineSettings, DefaultToHalfTheCoresUpToFourAndFiveMinutes) {
  struct Row { unsigned cores; std::size_t pipelines; };
  // Half the cores, rounded down and kept between 1 and 4: 7 gives 3, while 15 gives 7 and is cut
  // to 4. Zero matters because the standard library may report 0 when it cannot tell the core
  // count.
  for (const Row row : {Row{0, 1}, Row{1, 1}, Row{2, 1}, Row{3, 1}, Row{4, 2}, Row{7, 3}, Row{8, 4}, Row{15, 4},
                        Row{64, 4}}) {
    const PipelineSettings settings = parsePipelineSettings({}, row.cores);
    EXPECT_EQ(settings.pipelines, row.pipelines) << row.cores << " cores";
    EXPECT_EQ(settings.idleTime, 300s);
    EXPECT_EQ(settings.recycleTexts, 20000u);
    EXPECT_EQ(settings.memoryMB, 1024u);
  }
}

TEST(PipelineSettings, TakeEveryValueInRange) {
  // A given value replaces the default and is not bound by the cores: 16 is accepted on 2 of them.
  // A leading zero does not mean octal, and 0 is valid for the idle time and the recycle count but
  // not for pipelines or memory.
  EXPECT_EQ(parsePipelineSettings({.pipelines = "1"}, 15).pipelines, 1u);
  EXPECT_EQ(parsePipelineSettings({.pipelines = "16"}, 2).pipelines, 16u);
  EXPECT_EQ(parsePipelineSettings({.pipelines = "07"}, 2).pipelines, 7u);
  EXPECT_EQ(parsePipelineSettings({.idleSeconds = "0"}, 2).idleTime, 0s);
  EXPECT_EQ(parsePipelineSettings({.idleSeconds = "31536000"}, 2).idleTime, 31536000s);
  EXPECT_EQ(parsePipelineSettings({.pipelines = "3", .idleSeconds = "45"}, 2).idleTime, 45s);
  EXPECT_EQ(parsePipelineSettings({.recycleTexts = "0"}, 2).recycleTexts, 0u);
  EXPECT_EQ(parsePipelineSettings({.recycleTexts = "1000000000"}, 2).recycleTexts, 1000000000u);
  EXPECT_EQ(parsePipelineSettings({.memoryMB = "1"}, 2).memoryMB, 1u);
  EXPECT_EQ(parsePipelineSettings({.memoryMB = "1048576"}, 2).memoryMB, 1048576u);
}

struct BadValue {
  const char* name;
  std::optional<std::string> pipelines;
  std::optional<std::string> idleSeconds;
  const char* variable;  // the one the message names
  // These two come last with defaults so that rows about pipelines or idle time can leave them
  // out.
  std::optional<std::string> recycleTexts = std::nullopt;
  std::optional<std::string> memoryMB = std::nullopt;
};
class PipelineSettingsRefuse : public testing::TestWithParam<BadValue> {};
TEST_P(PipelineSettingsRefuse, WithOneLineNamingTheVariable) {
  const BadValue& row = GetParam();
  try {
    // Keeps an absent value apart from an empty one, since the first means the default and the
    // second is refused. The view points into the row's own string, which outlives the call.
    const auto view = [](const std::optional<std::string>& text) -> std::optional<std::string_view> {
      if (!text) return std::nullopt;
      return std::string_view(*text);
    };
    parsePipelineSettings(
        {.pipelines = view(row.pipelines), .idleSeconds = view(row.idleSeconds), .recycleTexts = view(row.recycleTexts),
         .memoryMB = view(row.memoryMB)},
        8);
    // Reached only when nothing was thrown. An exception of another type passes the catch below
    // and fails the test too.
    FAIL() << "accepted";
  } catch (const std::invalid_argument& e) {
    const std::string message = e.what();
    // Searching backwards from position 0 can match only at the start, so this asks whether the
    // message begins with the variable.
    EXPECT_EQ(message.rfind(row.variable, 0), 0u) << message;
    EXPECT_EQ(message.find('\n'), std::string::npos) << message;
  }
}
// The numbers just past a limit, such as 17 or 31536001, pin the upper bounds. The twenty nines do
// not fit in 64 bits and must be refused rather than wrap round. Signs, blanks, fractions and
// units are refused even where the digits alone would be in range. GoodPipelinesBadIdle shows that
// a valid first value does not hide a bad second one.
INSTANTIATE_TEST_SUITE_P(Table, PipelineSettingsRefuse, testing::Values(
    BadValue{"ZeroPipelines", "0", std::nullopt, "LUMAGLOT_PIPELINES"},
    BadValue{"SeventeenPipelines", "17", std::nullopt, "LUMAGLOT_PIPELINES"},
    BadValue{"NegativePipelines", "-2", std::nullopt, "LUMAGLOT_PIPELINES"},
    BadValue{"SignedPipelines", "+2", std::nullopt, "LUMAGLOT_PIPELINES"},
    BadValue{"EmptyPipelines", "", std::nullopt, "LUMAGLOT_PIPELINES"},
    BadValue{"WordPipelines", "four", std::nullopt, "LUMAGLOT_PIPELINES"},
    BadValue{"PaddedPipelines", " 4", std::nullopt, "LUMAGLOT_PIPELINES"},
    BadValue{"HugePipelines", "99999999999999999999", std::nullopt, "LUMAGLOT_PIPELINES"},
    BadValue{"NegativeIdle", std::nullopt, "-1", "LUMAGLOT_IDLE_SECONDS"},
    BadValue{"FractionIdle", std::nullopt, "1.5", "LUMAGLOT_IDLE_SECONDS"},
    BadValue{"EmptyIdle", std::nullopt, "", "LUMAGLOT_IDLE_SECONDS"},
    BadValue{"UnitIdle", std::nullopt, "300s", "LUMAGLOT_IDLE_SECONDS"},
    BadValue{"TooLongIdle", std::nullopt, "31536001", "LUMAGLOT_IDLE_SECONDS"},
    BadValue{"GoodPipelinesBadIdle", "2", "x", "LUMAGLOT_IDLE_SECONDS"},
    BadValue{"NegativeRecycle", std::nullopt, std::nullopt, "LUMAGLOT_RECYCLE_TEXTS", "-1"},
    BadValue{"WordRecycle", std::nullopt, std::nullopt, "LUMAGLOT_RECYCLE_TEXTS", "never"},
    BadValue{"TooManyRecycle", std::nullopt, std::nullopt, "LUMAGLOT_RECYCLE_TEXTS", "1000000001"},
    BadValue{"ZeroMemory", std::nullopt, std::nullopt, "LUMAGLOT_MEMORY_MB", std::nullopt, "0"},
    BadValue{"UnitMemory", std::nullopt, std::nullopt, "LUMAGLOT_MEMORY_MB", std::nullopt, "1G"},
    BadValue{"TooMuchMemory", std::nullopt, std::nullopt, "LUMAGLOT_MEMORY_MB", std::nullopt, "1048577"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lumaglot
