#include "apertium/apertium_stream.h"

#include <gtest/gtest.h>

#include "tests/apertium/reference_apertium.h"

namespace lumaglot {
namespace {

using testing_support::runWithInput;

struct AwkwardText {
  const char* name;
  std::string text;
  friend void PrintTo(const AwkwardText& row, std::ostream* out) { *out << row.name; }
};

const std::vector<AwkwardText>& awkwardTexts() {
  static const std::vector<AwkwardText> texts{
      {"Sentence", "Hello, my friend."},
      {"EveryReservedCharacter", "a\\b[c]d^e$f@g/h<i>j{k}l*m#n+o~p|q"},
      {"ReservedNextToWords", "Pay $5 to user@example.com for <b>bold</b> {braces} a/b ^up^."},
      {"StreamSyntaxInTheText", "end.[] and ^word/word<n>$ and [[wblank]] and \\.[]"},
      {"BackslashAtTheEnd", "ends in a backslash \\"},
      {"DollarAtTheEnd", "It costs 5$"},
      {"LineBreaks", "First line\nSecond line\n\nNew paragraph\r\nWindows line\r\n\r\nLast"},
      {"ParagraphWithSpaces", "One.\n  \n\nTwo.\n \nThree"},
      {"PaddedWithBlanks", "  padded  "},
      {"Tabs", "\ttabbed\ttext\t"},
      {"TrailingNewline", "A line.\n"},
      {"Tildes", "a ~ b ~~ c~"},
      {"Empty", ""},
      {"OneSpace", " "},
      {"WhitespaceOnly", " \t \n "},
      {"OnlyLineBreaks", "\n\n\n"},
      {"Emoji", "I love 🍕 and 🎉! 👍🏽 👨‍👩‍👧"},
      {"OtherScripts", "Привет, мир. 你好世界。 مرحبا بالعالم. こんにちは 안녕"},
      {"Accents", "Café déjà vu — naïve coöperation… «quoted»"},
      {"UnknownWords", "The zorblax flibbered quickly over the snurgle."},
      {"URLAndNumbers", "Visit https://example.com/a_b?x=1&y=2#top at 10:30, 3.5% off."},
      {"EndsWithDots", "Wait for it..."},
      {"ControlCharacters", "bell\a, form\ffeed, vertical\vtab, escape\x1b[0m"},
      {"LongBlank", "before" + std::string(9000, ' ') + "after"},
  };
  return texts;
}

// apertium-destxt moves a blank of more than 8 KB to a temporary file and
// writes "[@path]" in its place; we keep it inline. Put the content back (and
// remove the file) to compare.
std::string inlineLargeBlanks(std::string stream) {
  for (std::size_t at = stream.find("[@"); at != std::string::npos; at = stream.find("[@", at)) {
    if (at > 0 && stream[at - 1] == '\\') {
      at += 2;
      continue;
    }
    const std::size_t end = stream.find(']', at);
    if (end == std::string::npos) break;
    const std::string path = stream.substr(at + 2, end - at - 2);
    const std::string content = testing_support::readWholeFile(path);
    std::remove(path.c_str());
    stream.replace(at + 1, end - at - 1, content);
    at += content.size() + 2;
  }
  return stream;
}

class DeformatText : public testing::TestWithParam<AwkwardText> {};

TEST_P(DeformatText, EqualsApertiumDestxt) {
  const std::string& text = GetParam().text;
  EXPECT_EQ(deformatText(text), inlineLargeBlanks(runWithInput("apertium-destxt", text)));
}

TEST_P(DeformatText, ReformatEqualsApertiumRetxt) {
  const std::string stream = deformatText(GetParam().text);
  EXPECT_EQ(reformatText(stream), runWithInput("apertium-retxt", stream));
}

TEST_P(DeformatText, RoundTripsTheText) {
  EXPECT_EQ(reformatText(deformatText(GetParam().text)), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Corpus, DeformatText, testing::ValuesIn(awkwardTexts()),
                         [](const auto& info) { return std::string(info.param.name); });

struct StreamCase {
  const char* name;
  std::string stream;
  friend void PrintTo(const StreamCase& row, std::ostream* out) { *out << row.name; }
};

class ReformatText : public testing::TestWithParam<StreamCase> {};

// Streams as a pipeline may give them back, also unusual ones.
TEST_P(ReformatText, EqualsApertiumRetxt) {
  EXPECT_EQ(reformatText(GetParam().stream), runWithInput("apertium-retxt", GetParam().stream));
}

INSTANTIATE_TEST_SUITE_P(
    Streams, ReformatText,
    testing::Values(StreamCase{"SentenceEnd", "Hola, mi amigo..[]"}, StreamCase{"SentenceEndMidText", "a.[]b"},
                    StreamCase{"SentenceEndInsideABlank", "a[.[]]b[x.[]y]"},
                    StreamCase{"EscapedBackslashBeforeSentenceEnd", "a\\\\.[]"},
                    StreamCase{"BackslashBeforeADot", "a\\.[]"}, StreamCase{"EscapedBrackets", "\\[x\\] [y]"},
                    StreamCase{"UnbalancedBrackets", "a[b c]d]e[f"},
                    StreamCase{"EscapesInsideABlank", "a[b\\]c]d"},
                    StreamCase{"BackslashBeforeOrdinaryCharacters", "\\a\\~\\ \\."},
                    StreamCase{"LoneBackslashAtTheEnd", "end\\"},
                    StreamCase{"UnknownWordMarks", "El *zorblax #flibbered ~quickly"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DeformatText, KeepsALongBlankInline) {
  const std::string text = "a" + std::string(20000, '\n') + "b";
  const std::string stream = deformatText(text);
  EXPECT_EQ(stream, "a.[][" + std::string(20000, '\n') + "]b.[]");
}

}  // namespace
}  // namespace lumaglot
