/*
 * Pins the user-visible error texts of BridgeError byte for byte. The expected messages are joined
 * from fixed Korean pieces, the arrow and the language codes, and the piece lengths are checked
 * separately so that a damaged literal here is noticed by itself. Each table row then goes through
 * three tests: kind and description, what(), and a throw caught as std::exception. The last two
 * tests cover the order of the codes and the ownership of the text after assignment.
 */
#include "base/bridge_error.h"

#include <gtest/gtest.h>

#include <cstring>
#include <exception>
#include <string>

namespace lumaglot {
namespace {

// The fixed pieces, spelled with the arrow's bytes so an editor cannot swap it.
const std::string ARROW = " \xE2\x86\x92 ";
const std::string UNSUPPORTED_HEAD = "Apple 번역이 ";
const std::string UNSUPPORTED_TAIL = " 언어 조합을 지원하지 않습니다.";
const std::string NOT_INSTALLED_HEAD = "Apple 번역 언어 팩(";
// Uses ARROW while being initialized, so it must stay below it; objects in one source file are
// initialized from top to bottom.
const std::string NOT_INSTALLED_TAIL =
    ")이 설치되지 않았습니다. macOS 시스템 설정" + ARROW + "일반" + ARROW + "언어 및 지역" + ARROW +
    "번역 언어에서 다운로드해 주세요.";

// Sizes are in UTF-8 bytes, with three for a Hangul syllable: "Apple " is 6, the three syllables
// after it 9 and the last space 1, which makes 16. Saving the source in another encoding or with
// decomposed Hangul would change these numbers.
TEST(BridgeErrorPieces, HaveTheirExactByteLengths) {
  EXPECT_EQ(UNSUPPORTED_HEAD.size(), 16u);
  EXPECT_EQ(ARROW.size(), 5u);
  EXPECT_EQ(UNSUPPORTED_TAIL.size(), 44u);
  EXPECT_EQ(NOT_INSTALLED_HEAD.size(), 24u);
  EXPECT_EQ(NOT_INSTALLED_TAIL.size(), 141u);
}

struct MessageCase {
  const char* name;
  BridgeError error;
  BridgeError::Kind kind;
  std::string message;
};
class BridgeErrorMessage : public testing::TestWithParam<MessageCase> {};

TEST_P(BridgeErrorMessage, IsExactlyTheConcatenatedPieces) {
  const BridgeError& error = GetParam().error;
  EXPECT_EQ(error.kind(), GetParam().kind);
  EXPECT_EQ(error.errorDescription(), GetParam().message);
  EXPECT_EQ(error.errorDescription().find('\n'), std::string::npos);
}

TEST_P(BridgeErrorMessage, WhatIsTheDescriptionByteForByte) {
  const BridgeError& error = GetParam().error;
  const std::string& description = error.errorDescription();
  // Has to be an ASSERT, because the memcmp below reads description.size() bytes from what().
  // Equal lengths also show that the text holds no embedded null byte.
  ASSERT_EQ(std::strlen(error.what()), description.size());
  EXPECT_EQ(std::memcmp(error.what(), description.data(), description.size()), 0);
}

// Front ends catch std::exception and report what(); a copy says the same.
TEST_P(BridgeErrorMessage, SurvivesBeingThrownAndCaughtAsStdException) {
  try {
    throw GetParam().error;
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), GetParam().message);
    return;
  }
  FAIL() << "not caught as std::exception";
}

using Kind = BridgeError::Kind;
// Empty codes leave the arrow's own spaces in place, so an empty source gives two spaces in a row,
// one from the head and one from the arrow. In the last row the literal already contains the
// closing parenthesis, hence substr(1) on the tail.
INSTANTIATE_TEST_SUITE_P(Kinds, BridgeErrorMessage, testing::Values(
    MessageCase{"UnsupportedPair", BridgeError::unsupportedPair("en", "xx"), Kind::unsupportedPair,
                UNSUPPORTED_HEAD + "en" + ARROW + "xx" + UNSUPPORTED_TAIL},
    MessageCase{"UnsupportedPairKeepsCaseAndRegion", BridgeError::unsupportedPair("zh-Hans", "pt-BR"),
                Kind::unsupportedPair, UNSUPPORTED_HEAD + "zh-Hans" + ARROW + "pt-BR" + UNSUPPORTED_TAIL},
    MessageCase{"UnsupportedPairEmptySource", BridgeError::unsupportedPair("", "ko"), Kind::unsupportedPair,
                "Apple 번역이  \xE2\x86\x92 ko" + UNSUPPORTED_TAIL},
    MessageCase{"NotInstalled", BridgeError::notInstalled("ja", "ko"), Kind::notInstalled,
                NOT_INSTALLED_HEAD + "ja" + ARROW + "ko" + NOT_INSTALLED_TAIL},
    MessageCase{"NotInstalledEmptyCodes", BridgeError::notInstalled("", ""), Kind::notInstalled,
                "Apple 번역 언어 팩( \xE2\x86\x92 )" + NOT_INSTALLED_TAIL.substr(1)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BridgeError, SourceStandsBeforeTheArrowInBothPairKinds) {
  for (const BridgeError& error : {BridgeError::unsupportedPair("src", "dst"),
                                   BridgeError::notInstalled("src", "dst")}) {
    const std::string& message = error.errorDescription();
    EXPECT_NE(message.find("src" + ARROW + "dst"), std::string::npos) << message;
  }
}

// The original is destroyed before the checks, so a copy that kept a pointer into its text would
// be caught here. Assignment must also replace the kind, which starts as unsupportedPair.
TEST(BridgeError, CopiesOwnTheirText) {
  BridgeError copy = BridgeError::unsupportedPair("x", "y");
  {
    const BridgeError original = BridgeError::notInstalled("ja", "ko");
    copy = original;
  }
  EXPECT_EQ(copy.kind(), Kind::notInstalled);
  EXPECT_EQ(std::string(copy.what()), NOT_INSTALLED_HEAD + "ja" + ARROW + "ko" + NOT_INSTALLED_TAIL);
}

}  // namespace
}  // namespace lumaglot
