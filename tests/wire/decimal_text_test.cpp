/*
 * Runs parseDecimalInt64 over a table of texts and compares the optional it returns: a value when
 * the whole text is an optional sign and digits within 64 bits, empty for anything else.
 */
#include "wire/decimal_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace lumaglot {
namespace {

struct Decimal {
  const char* name;
  std::string text;
  // Empty means the text is refused. Comparing optionals keeps a refused text apart from a parsed
  // 0, as the Empty and Zero rows need.
  std::optional<std::int64_t> value;
};
class ParseDecimalInt64 : public testing::TestWithParam<Decimal> {};
TEST_P(ParseDecimalInt64, ReadsOnlyASignAndDigitsInRange) {
  EXPECT_EQ(parseDecimalInt64(GetParam().text), GetParam().value);
}
// The range rows sit one apart on each side: 9223372036854775807 reads and 9223372036854775808
// does not, while with a minus that second number still reads.
INSTANTIATE_TEST_SUITE_P(Table, ParseDecimalInt64, testing::Values(
    Decimal{"Zero", "0", 0},
    Decimal{"LeadingZeros", "007", 7},
    Decimal{"Plus", "+12", 12},
    Decimal{"Minus", "-12", -12},
    Decimal{"MinusZero", "-0", 0},
    Decimal{"Largest", "9223372036854775807", INT64_MAX},
    Decimal{"Lowest", "-9223372036854775808", INT64_MIN},
    Decimal{"PastLargest", "9223372036854775808", std::nullopt},
    Decimal{"PlusPastLargest", "+9223372036854775808", std::nullopt},
    Decimal{"PastLowest", "-9223372036854775809", std::nullopt},
    Decimal{"ManyDigits", "99999999999999999999", std::nullopt},
    Decimal{"Empty", "", std::nullopt},
    Decimal{"SignAlone", "-", std::nullopt},
    Decimal{"TwoSigns", "+-2", std::nullopt},
    Decimal{"LeadingSpace", " 2", std::nullopt},
    Decimal{"TrailingSpace", "2 ", std::nullopt},
    Decimal{"TrailingLetter", "1x", std::nullopt},
    Decimal{"Hexadecimal", "0x10", std::nullopt},
    Decimal{"ArabicIndicDigit", "\xD9\xA1", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lumaglot
