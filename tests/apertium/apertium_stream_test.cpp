/*
 * Tests the conversion of plain text and HTML to and from the Apertium stream format. For plain
 * text, the expected output comes from running apertium-destxt and apertium-retxt on the same
 * input, plus a round trip that needs no tool. For HTML, handwritten tables fix the stream a
 * fragment becomes and the HTML rebuilt from a reply. A last suite sends fragments through real
 * language pairs and checks tags, element contents and words. An HTML stream carries inline
 * elements as numbers, so rebuilding needs the parsed fragment next to the stream.
 */
#include "apertium/apertium_stream.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "wire/html_fragment.h"

#include "tests/apertium/reference_apertium.h"

namespace lumaglot {
namespace {

using testing_support::runWithInput;

// PrintTo makes GoogleTest show a row by its name, so a failure does not dump control characters
// or the 9000-space blank.
struct AwkwardText {
  const char* name;
  std::string text;
  friend void PrintTo(const AwkwardText& row, std::ostream* out) { *out << row.name; }
};

// The name of a row becomes part of a test name, so it has to be unique and made of letters,
// digits or underscores.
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
    // A backslash before the bracket means the text itself held "[@", so this is no file marker.
    // Stepping two characters on keeps the next search from finding the same place again.
    if (at > 0 && stream[at - 1] == '\\') {
      at += 2;
      continue;
    }
    const std::size_t end = stream.find(']', at);
    // Without a closing bracket there is no complete path to read, so the rest of the stream stays
    // as it is.
    if (end == std::string::npos) break;
    const std::string path = stream.substr(at + 2, end - at - 2);
    const std::string content = testing_support::readWholeFile(path);
    std::remove(path.c_str());
    // Replaces what lies between the brackets and keeps the brackets. In "before[@p]after", at is
    // 6 and end is 9, so the two characters from 7 on give way to the content.
    stream.replace(at + 1, end - at - 1, content);
    // Continues just past the closing bracket, so a "[@" inside the inserted content is not taken
    // for another marker. With 9000 spaces put in at 6, the bracket closes at 9007 and the search
    // resumes at 9008.
    at += content.size() + 2;
  }
  return stream;
}

class DeformatText : public testing::TestWithParam<AwkwardText> {};

TEST_P(DeformatText, EqualsApertiumDestxt) {
  const std::string& text = GetParam().text;
  // Only the tool's output is normalised. The LongBlank row, at 9000 spaces, is over the 8 KB
  // limit and so needs it.
  EXPECT_EQ(deformatText(text), inlineLargeBlanks(runWithInput("apertium-destxt", text)));
}

TEST_P(DeformatText, ReformatEqualsApertiumRetxt) {
  // Both reformatters read this same stream, so a mismatch points at reformatText even where the
  // deformatter's own comparison fails.
  const std::string stream = deformatText(GetParam().text);
  EXPECT_EQ(reformatText(stream), runWithInput("apertium-retxt", stream));
}

TEST_P(DeformatText, RoundTripsTheText) {
  // The comparison is byte for byte, so the ".[]" sentence ends that deformatText adds have to be
  // gone again, and "\r\n", tabs and trailing blanks have to survive.
  EXPECT_EQ(reformatText(deformatText(GetParam().text)), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Corpus, DeformatText, testing::ValuesIn(awkwardTexts()),
                         [](const auto& info) { return std::string(info.param.name); });

// A row holds no expected result, because apertium-retxt supplies it when the test runs.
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

// Two rows differ by a single backslash. Once the C++ escapes are resolved, a\\.[] is an escaped
// backslash followed by a sentence end, while a\.[] is an escaped dot followed by an empty blank.
// A reader that looks just one character back from the dot would confuse them.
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

// States the inline rule without the tool: 20000 line breaks are well past the size at which
// apertium-destxt would switch to a file.
TEST(DeformatText, KeepsALongBlankInline) {
  const std::string text = "a" + std::string(20000, '\n') + "b";
  const std::string stream = deformatText(text);
  // The empty lines end the sentence, so ".[]" follows "a" before the bracketed blank opens. The
  // second ".[]" closes the text after "b".
  EXPECT_EQ(stream, "a.[][" + std::string(20000, '\n') + "]b.[]");
}


struct HTMLStream {
  const char* name;
  std::string fragment;
  std::string stream;
};
class DeformatHTML : public testing::TestWithParam<HTMLStream> {};
TEST_P(DeformatHTML, BindsInlineElementsToTheirWordsAndKeepsOtherTagsInSuperblanks) {
  // The expected streams are written by hand, so this suite runs no Apertium command.
  EXPECT_EQ(deformatHTML(parseHTMLFragment(GetParam().fragment)), GetParam().stream);
}
// In [[1;2]] the numbers name the inline elements around a word, outermost first, and [[/]] ends
// the binding. Elements kept as superblanks use up no number: after the fixed <code> and <span>,
// the <b> is still 1 and its <i> is 2. Inside a superblank the reserved characters of a tag are
// escaped, so "</p>" appears as [\<\/p\>]. A block boundary puts ".[]" ahead of the tag's
// superblank.
INSTANTIATE_TEST_SUITE_P(Table, DeformatHTML, testing::Values(
    HTMLStream{"OnlyText", "The house.", "The house..[]"},
    HTMLStream{"InlineElement", "The <b>big</b> house.", "The [[1]]big[[/]] house..[]"},
    HTMLStream{"EveryWordOfAnElement", "<a href=\"x\">the red house</a>", "[[1]]the[[/]] [[1]]red[[/]] [[1]]house[[/]].[]"},
    HTMLStream{"NestedOutermostFirst", "A <b>very <i>big</i></b> dog.", "A [[1]]very[[/]] [[1;2]]big[[/]] dog..[]"},
    HTMLStream{"BlocksEndASentence", "<p>One</p><p>Two</p>", "[\\<p\\>]One.[][\\<\\/p\\>][\\<p\\>]Two.[][\\<\\/p\\>].[]"},
    HTMLStream{"VoidElementWithReservedCharacters", "a<img alt=\"[x] > $y\">b",
               "a[\\<img alt=\"\\[x\\] \\> \\$y\"\\>]b.[]"},
    HTMLStream{"BreakEndsASentence", "a<br>b", "a.[][\\<br\\>]b.[]"},
    HTMLStream{"AnEmptyLineEndsASentence", "One\n\ntwo <b>three</b>\n \n", "One.[][\n\n]two [[1]]three[[/]][\n \n].[]"},
    HTMLStream{"ElementWithoutWords", "a <span> </span><a href=\"x\"><img src=\"y\"></a>",
               "a [\\<span\\>] [\\<\\/span\\>][\\<a href=\"x\"\\>][\\<img src=\"y\"\\>][\\<\\/a\\>].[]"},
    HTMLStream{"ElementOfPunctuationOnly", "a<b>_</b>b", "a[\\<b\\>]_[\\<\\/b\\>]b.[]"},
    HTMLStream{"ElementHoldingAFixedElementIsFixed", "<code>a <span>(</span></code> <b>x <i>y</i></b>",
               "[\\<code\\>]a [\\<span\\>]([\\<\\/span\\>][\\<\\/code\\>] [[1]]x[[/]] [[1;2]]y[[/]].[]"},
    HTMLStream{"ElementOfASignOnly", "a <a href=\"#a\">¶</a>", "a [\\<a href=\"#a\"\\>]¶[\\<\\/a\\>].[]"},
    HTMLStream{"InlineElementHoldingABlock", "<span>a<div>b</div></span>",
               "[\\<span\\>]a.[][\\<div\\>]b.[][\\<\\/div\\>][\\<\\/span\\>].[]"},
    HTMLStream{"ReferencesDecodedAndEscaped", "&lt;b&gt; &amp; 5&#36; caf&eacute;", "\\<b\\> & 5\\$ café.[]"},
    HTMLStream{"Comment", "a <!-- [b] --> c", "a [\\<!-- \\[b\\] --\\>] c.[]"}),
    [](const auto& info) { return std::string(info.param.name); });

// The result may differ from the input without being wrong: "&quot;&eacute;" returns as the plain
// characters, while "&lt;", "&amp;" and "&nbsp;" return as references.
struct HTMLRoundTrip {
  const char* name;
  std::string fragment;
  std::string back;  // the fragment with its references as the reformatter writes them
};
class ReformatHTML : public testing::TestWithParam<HTMLRoundTrip> {};
TEST_P(ReformatHTML, UndoesTheDeformatter) {
  // One parsed fragment serves both directions, since the numbers in the stream mean something
  // only against the fragment they were made from.
  const HTMLFragment fragment = parseHTMLFragment(GetParam().fragment);
  EXPECT_EQ(reformatHTML(deformatHTML(fragment), fragment), GetParam().back);
}
// In BlanksAtTheEdgesOfElements the space after <b> joins the one before it, giving two, and the
// space before </b> joins the two after it, giving three. No blank is lost, it just changes sides.
INSTANTIATE_TEST_SUITE_P(Table, ReformatHTML, testing::Values(
    HTMLRoundTrip{"OnlyText", "Only text.", "Only text."},
    HTMLRoundTrip{"OnlyMarkup", "<img src=\"x\"><br><!-- c -->", "<img src=\"x\"><br><!-- c -->"},
    HTMLRoundTrip{"Nested", "A <b>very <i>big</i> and <i>red</i></b> dog.", "A <b>very <i>big</i> and <i>red</i></b> dog."},
    // An element opens right before its first word and closes right after its
    // last, so blanks at its edges come out just outside it.
    HTMLRoundTrip{"BlanksAtTheEdgesOfElements", "a <b> b </b>  c\n<i>d</i>", "a  <b>b</b>   c\n<i>d</i>"},
    HTMLRoundTrip{"AttributesAsBytes", "<a title=\"a > b\" data-q='\"é\"' href=x&amp;y>link</a>",
                  "<a title=\"a > b\" data-q='\"é\"' href=x&amp;y>link</a>"},
    HTMLRoundTrip{"BlocksAndVoids", "<p>One <b>two</b><br>three</p><ul><li>x</li></ul>",
                  "<p>One <b>two</b><br>three</p><ul><li>x</li></ul>"},
    HTMLRoundTrip{"References", "&lt;&amp;&gt; &quot;&eacute;&#233;&nbsp;$[x]\\", "&lt;&amp;&gt; \"éé&nbsp;$[x]\\"},
    HTMLRoundTrip{"Empty", "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Streams as the engine may give them back for a fragment.
struct HTMLReply {
  const char* name;
  std::string fragment;
  // Written by hand rather than taken from deformatHTML, so it can hold reordered, missing,
  // unknown or unclosed numbers.
  std::string reply;
  std::string rebuilt;
};
class ReformatHTMLReply : public testing::TestWithParam<HTMLReply> {};
TEST_P(ReformatHTMLReply, RebuildsElementsAroundTheirWords) {
  EXPECT_EQ(reformatHTML(GetParam().reply, parseHTMLFragment(GetParam().fragment)), GetParam().rebuilt);
}
// Neighbouring words with the same number share one element, and unnumbered text between them is
// drawn in, as "coche" is between two words of 1. A word of another element splits it instead, so
// <b> appears twice around <i>coche</i>. The comma after NAME stays outside because the next word
// has number 2, not 1. In "7;x" the fragment has one element, so 7 matches nothing and x is no
// number. An unclosed [[1]] is closed at the end.
INSTANTIATE_TEST_SUITE_P(Table, ReformatHTMLReply, testing::Values(
    HTMLReply{"WordsMoved", "I see the <x1>red</x1> <x2>car</x2>.", " Veo el [[2]]coche[[/]] [[1]]rojo[[/]]..[]",
              " Veo el <x2>coche</x2> <x1>rojo</x1>."},
    HTMLReply{"MultiwordJoinsNumbers", "A <b>very <i>big</i></b> dog.", "Un perro [[1]]muy[[/]] [[1; 2]]grande[[/]]..[]",
              "Un perro <b>muy <i>grande</i></b>."},
    HTMLReply{"AWordBetweenAnElementsWordsJoinsIt", "<b>The red</b> car.", "[[1]]El[[/]] coche [[1]]rojo[[/]]..[]",
              "<b>El coche rojo</b>."},
    HTMLReply{"AnotherElementBetweenItsWordsGivesTheElementTwice", "<b>The red</b> <i>car</i>.",
              "[[1]]El[[/]] [[2]]coche[[/]] [[1]]rojo[[/]]..[]", "<b>El</b> <i>coche</i> <b>rojo</b>."},
    HTMLReply{"WordDroppedTakesItsElement", "I <b>do</b> not know it.", "No lo [[2]]conozco[[/]]..[]",
              "No lo conozco."},
    HTMLReply{"NumbersTheFragmentLacksAreIgnored", "a <b>b</b>", "[[7;x]]a[[/]] [[1]]b[[/]].[]", "a <b>b</b>"},
    HTMLReply{"UnclosedWordBoundBlank", "<b>a</b>", "[[1]]a", "<b>a</b>"},
    HTMLReply{"PunctuationSplitOffBetweenBoundWordsStaysInside", "a <i>./foo.gz</i> b",
              "a [[1]].[[/]]\\/[[1]]foo.gz[[/]] b..[]", "a <i>./foo.gz</i> b."},
    HTMLReply{"NoBreakSpaceBetweenBoundWordsStaysInside", "<b>V&Eacute;ASE&nbsp;TAMBI&Eacute;N</b>",
              "[[1]]SEE[[/]]\xC2\xA0[[1]]ALSO[[/]].[]", "<b>SEE&nbsp;ALSO</b>"},
    HTMLReply{"PunctuationAfterAnElementStaysOutside", "<b>NOMBRE</b>, <b>X</b>.",
              "[[1]]NAME[[/]], [[2]]X[[/]]..[]", "<b>NAME</b>, <b>X</b>."},
    HTMLReply{"EscapedTextComesBackAsReferences", "a &lt;b&gt; <i>&amp; c</i>", "x \\<b\\> [[1]]&[[/]] [[1]]c[[/]].[]",
              "x &lt;b&gt; <i>&amp; c</i>"}),
    [](const auto& info) { return std::string(info.param.name); });

// The words of a fragment's text, letters and digits only, so that outputs
// that differ only in blanks and markup compare equal.
std::vector<std::string> wordsOf(const std::string& fragment) {
  // Starts with one empty word so that back() is valid from the first character on.
  std::vector<std::string> words(1);
  for (const char c : htmlPlainText(parseHTMLFragment(fragment))) {
    // The cast is needed because isalnum is undefined for negative char values. Bytes with the
    // high bit set count as word characters, so the two UTF-8 bytes of "ñ" do not split "Año".
    if (std::isalnum(static_cast<unsigned char>(c)) || (static_cast<unsigned char>(c) & 0x80)) {
      words.back() += c;
    } else if (!words.back().empty()) {
      // A new word is opened only after a non-empty one, so the comma and space in "a, b" separate
      // two words without an empty one between them.
      words.emplace_back();
    }
  }
  // Text that ends in punctuation, or has no words, leaves an empty last entry, which would upset
  // the comparison.
  if (words.back().empty()) words.pop_back();
  return words;
}

// The text inside the first element with this start tag.
std::string insideOf(const std::string& fragment, const std::string& startTag) {
  const std::size_t begin = fragment.find(startTag);
  // A start tag that did not survive byte for byte gives an empty string, which fails against the
  // non-empty contents the rows expect.
  if (begin == std::string::npos) return "";
  // Takes the name up to the first space or ">". For "<a href=\"x\">" the space is at 2, so one
  // character from 1 on gives "a".
  const std::string name = startTag.substr(1, startTag.find_first_of(" >") - 1);
  // Finds the first matching end tag, so the element asked for must not contain another of the
  // same name.
  const std::size_t end = fragment.find("</" + name + ">", begin);
  return fragment.substr(begin + startTag.size(), end - begin - startTag.size());
}

struct MovedFragment {
  std::string fragment;
  std::string startTag;  // an element whose words the row knows; empty for none
  std::string inside;    // its content after translation
};
// One row is one language pair, and its fragments share a single engine run. Their order matters,
// as replies are matched to them by position.
struct PairFragments {
  const char* pair;
  std::vector<MovedFragment> fragments;
  friend void PrintTo(const PairFragments& row, std::ostream* out) { *out << row.pair; }
};

class HTMLThroughApertium : public testing::TestWithParam<PairFragments> {};

// All fragments in one null-flushed run of the pair, as a session sends them.
TEST_P(HTMLThroughApertium, KeepsEveryTagAndMovesElementsWithTheirWords) {
  const PairFragments& row = GetParam();
  std::string streams;
  for (const MovedFragment& moved : row.fragments) {
    // The '\0' is added as a character, because a "\0" literal would append nothing. It marks
    // where one fragment's stream ends and the next begins.
    streams += deformatHTML(parseHTMLFragment(moved.fragment)) + "[]" + '\0';
  }
  // "-f none" turns off Apertium's own format handling, since deformatHTML has already done that
  // work. "-u" leaves out the marks on unknown words, which would otherwise show up in the output.
  const std::string replies = runWithInput(std::string("apertium -z -u -f none ") + row.pair, streams);
  std::vector<std::string> outputs;
  for (std::size_t at = 0; at < replies.size();) {
    // With no further null, find returns npos, and min cuts that to the end of the replies so a
    // last unterminated piece is still read.
    const std::size_t end = std::min(replies.find('\0', at), replies.size());
    // Empty pieces are dropped, so a fragment that got an empty reply shows up as a wrong count
    // below.
    if (end > at) outputs.push_back(replies.substr(at, end - at));
    at = end + 1;
  }
  // Has to stop the test rather than just record a failure: the loop indexes row.fragments by
  // reply number, and a missing reply would pair the later ones with the wrong fragments.
  ASSERT_EQ(outputs.size(), row.fragments.size());
  for (std::size_t k = 0; k < outputs.size(); ++k) {
    const MovedFragment& moved = row.fragments[k];
    // Parses the same source again, so the numbers in the reply refer to the same elements as when
    // the stream was made.
    const HTMLFragment fragment = parseHTMLFragment(moved.fragment);
    const std::string output = reformatHTML(outputs[k], fragment);
    SCOPED_TRACE(moved.fragment + " -> " + output);
    EXPECT_TRUE(holdsSameTags(fragment, output));
    // Rows without a start tag are still checked for their tags and words.
    if (!moved.startTag.empty()) {
      EXPECT_EQ(insideOf(output, moved.startTag), moved.inside);
    }
    // The reference lets Apertium handle the HTML itself, in a separate run for each fragment.
    const std::string reference =
        runWithInput(std::string("apertium -u -f html ") + row.pair, moved.fragment);
    // Compares the words in order, so a word that is lost, added or moved relative to the
    // reference fails here even when the tags are right.
    EXPECT_EQ(wordsOf(output), wordsOf(reference));
  }
}

// Rows hold no character reference to a non-ASCII character: apertium-deshtml
// 3.8 decodes those as Latin-1 bytes, which the words would not survive.
INSTANTIATE_TEST_SUITE_P(Pairs, HTMLThroughApertium, testing::Values(
    PairFragments{"eng-spa", {
        {"The <b>big</b> house and the <i>red</i> car.", "<b>", "grande"},
        {"I see the <x1>red</x1> <x2>car</x2>.", "<x2>", "coche"},
        {"A <b>very <i>big</i></b> dog.<br>Next line.", "<i>", "grande"},
        {"The <img src=\"a.png\" alt=\"a > b\"> cat &amp; the &lt;dog&gt;.", "", ""},
        {"<a title=\"l'été &quot;x&quot;\" href=\"/a?b=1&amp;c=2\">the red house</a>",
         "<a title=\"l'été &quot;x&quot;\" href=\"/a?b=1&amp;c=2\">", "La casa roja"},
        {"<p>First <em>good</em> sentence.</p><p>Second one</p>", "<em>", "buena"},
        {"<img src=\"x\"><br>", "", ""},
        {"Only text here.", "", ""}}},
    PairFragments{"spa-eng", {
        {"La <b>casa</b> es <i>roja</i>.", "<b>", "house"},
        {"Veo el <x1>coche</x1> <x2>rojo</x2>.", "<x1>", "car"},
        {"Escriba a <a href=\"mailto:nas@debian.org\" title=\"Año\">nas@debian.org</a> hoy.",
         "<a href=\"mailto:nas@debian.org\" title=\"Año\">", "nas@debian.org"},
        {"<p>Primera frase <em>buena</em>.</p><p>Segunda</p>", "<em>", "good"},
        {"El gato<br>y el perro.", "", ""}}},
    PairFragments{"spa-cat", {
        {"La casa es <i>roja</i> y el perro es <a href=\"x\">muy grande</a>.", "<a href=\"x\">", "molt gran"},
        {"Un <b>perro <i>muy</i></b> grande.<br>Otra línea.", "<i>", "molt"},
        {"No <b>lo</b> sé.", "<b>", "ho"}}},
    PairFragments{"cat-spa", {
        {"La casa <b>vermella</b> i el <i>gos</i> gran.", "<b>", "roja"},
        {"Un <b>gos <i>molt</i></b> gran.", "<i>", "muy"},
        {"<p>El <em>gos</em> menja.</p>", "<em>", "perro"}}}),
    [](const auto& info) { return std::string(info.param.pair).replace(3, 1, "_"); });

}  // namespace
}  // namespace lumaglot
