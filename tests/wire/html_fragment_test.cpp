/*
 * Checks, on small literal fragments, a parser that splits HTML into nodes and the functions that
 * work on its result. The parse tables compare a compact picture of the nodes, or the exact
 * message of the error thrown. The later tables follow a text to the engine and back: words cut by
 * inline tags are joined into one made-up element, the row supplies the engine's answer, the
 * word's own tags are put back, and the result is held against the tags of the input. No engine
 * runs here, so a row carries both what is sent and what comes back.
 */
#include "wire/html_fragment.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lumaglot {
namespace {

// A compact picture of the parsed nodes: text as {decoded}, tags as their bytes.
std::string shape(const HTMLFragment& fragment) {
  std::string out;
  for (const HTMLNode& node : fragment.nodes) {
    switch (node.kind) {
      // The braces mark where one text node ends, so two adjacent text nodes would show as {a}{b}
      // and not pass for a single {ab}.
      case HTMLNode::Kind::text: out += "{" + node.text + "}"; break;
      case HTMLNode::Kind::startTag: out += "S" + node.bytes; break;
      case HTMLNode::Kind::endTag: out += "E" + node.bytes; break;
      // Comments arrive here too: the Comment row expects V<!-- <b> -->, so the <b> inside a
      // comment must not open an element.
      case HTMLNode::Kind::voidTag: out += "V" + node.bytes; break;
    }
  }
  return out;
}

struct Parsed {
  const char* name;
  std::string fragment;
  std::string shape;
};
class ParseHTMLFragment : public testing::TestWithParam<Parsed> {};
TEST_P(ParseHTMLFragment, KeepsTagsAsBytesAndDecodesText) {
  const HTMLFragment fragment = parseHTMLFragment(GetParam().fragment);
  EXPECT_EQ(shape(fragment), GetParam().shape);
  // The raw bytes of all nodes, joined in order, must give the input back. This catches lost or
  // doubled bytes that the picture hides, since {&} looks the same for &amp; and for a bare
  // ampersand.
  std::string joined;
  for (const HTMLNode& node : fragment.nodes) joined += node.bytes;
  EXPECT_EQ(joined, GetParam().fragment);
}
// References decode only when they are complete and known: &#233; becomes é, but &amp without its
// semicolon and &unknown; stay as written. A number that is no character, such as &#xD800;,
// becomes U+FFFD (EF BF BD) and does not fail the parse.
INSTANTIATE_TEST_SUITE_P(Table, ParseHTMLFragment, testing::Values(
    Parsed{"OnlyText", "The house is red.", "{The house is red.}"},
    Parsed{"Empty", "", ""},
    Parsed{"InlineElements", "The <a href=\"x\">red</a> and <B>big</B>.",
           "{The }S<a href=\"x\">{red}E</a>{ and }S<B>{big}E</B>{.}"},
    Parsed{"Nested", "<b>very <i>big</i></b>", "S<b>{very }S<i>{big}E</i>E</b>"},
    Parsed{"VoidAndSelfClosed", "a<br>b<img src=\"i.png\" alt='x'>c<x3/>d<hr />",
           "{a}V<br>{b}V<img src=\"i.png\" alt='x'>{c}V<x3/>{d}V<hr />"},
    Parsed{"AttributesHoldingMarkupQuotesAndNonASCII",
           "<a title=\"a > b <c>\" data-x='say \"hi\"' lang=ñ alt=\"日本 &amp;\">x</a>",
           "S<a title=\"a > b <c>\" data-x='say \"hi\"' lang=ñ alt=\"日本 &amp;\">{x}E</a>"},
    Parsed{"CharacterReferences", "&amp; &lt;b&gt; &eacute;&#233;&#xE9;&#XE9; &apos;&quot;&nbsp;",
           "{& <b> ééé\xC3\xA9 '\"\xC2\xA0}"},
    Parsed{"LiteralAmpersands", "AT&T &unknown; & &#; &#xZZ; &amp", "{AT&T &unknown; & &#; &#xZZ; &amp}"},
    Parsed{"OutOfRangeReferences", "&#0;&#xD800;&#99999999999;", "{\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD}"},
    Parsed{"Comment", "a<!-- <b> -->b", "{a}V<!-- <b> -->{b}"},
    Parsed{"EndTagWithSpace", "<b>x</b >", "S<b>{x}E</b >"},
    Parsed{"CaseInsensitiveMatch", "<DIV>x</div>", "S<DIV>{x}E</div>"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ParseHTMLFragment, PairsStartAndEndTagsAndMarksBlocks) {
  const HTMLFragment fragment = parseHTMLFragment("<p>a <b>b</b></p><br>");
  // The nodes are <p>, "a ", <b>, "b", </b>, </p> and <br>, at indexes 0 to 6. The size is
  // asserted and not just expected, because the lines below index into the vector.
  ASSERT_EQ(fragment.nodes.size(), 7u);
  EXPECT_EQ(fragment.nodes[0].partner, 5u);
  EXPECT_EQ(fragment.nodes[5].partner, 0u);
  EXPECT_EQ(fragment.nodes[2].partner, 4u);
  EXPECT_TRUE(fragment.nodes[0].block);
  EXPECT_FALSE(fragment.nodes[2].block);
  EXPECT_TRUE(fragment.nodes[6].block);
  EXPECT_EQ(fragment.nodes[2].name, "b");
  // Offsets count bytes from the start of the fragment: <p> takes 3 and "a " takes 2, so <b>
  // starts at 5.
  EXPECT_EQ(fragment.nodes[2].offset, 5u);
}

TEST(MarkupBytesOf, CountsTagsAndCommentsAndNotText) {
  struct Case {
    std::string fragment;
    std::size_t markup;
  };
  // In the second row the start tag has 20 bytes, </a> 4, <br> 4 and the comment 10, which makes
  // 38. In the third, the > inside the quoted title does not end the tag: 17 bytes and 4 for </b>
  // make 21.
  for (const Case& row : {Case{"plain &amp; simple", 0}, Case{"<a href=\"#SEE-ALSO\">see</a> also<br><!-- x -->", 38},
                          Case{"<b title='a > b'>x</b> 1 &lt; 2", 21}, Case{"", 0}}) {
    EXPECT_EQ(markupBytesOf(parseHTMLFragment(row.fragment)), row.markup) << row.fragment;
  }
}

struct Malformed {
  const char* name;
  std::string fragment;
  std::string message;
};
class ParseHTMLFragmentRejects : public testing::TestWithParam<Malformed> {};
TEST_P(ParseHTMLFragmentRejects, WithOneLineNamingTheFault) {
  // Only HTMLFragmentError is caught, so an exception of another type also fails the test. FAIL
  // returns from the body when nothing is thrown.
  try {
    parseHTMLFragment(GetParam().fragment);
    FAIL() << "accepted";
  } catch (const HTMLFragmentError& e) {
    EXPECT_EQ(std::string(e.what()), GetParam().message);
  }
}
// Messages are compared whole, with the byte where the fault starts: in a<br></br> the end tag
// follows 1 + 4 bytes, hence byte 5. The quoted tag runs up to the next '<', so "<b <i>x" quotes
// "<b " with its space and the message has two spaces in a row.
INSTANTIATE_TEST_SUITE_P(Table, ParseHTMLFragmentRejects, testing::Values(
    Malformed{"EndTagWithoutStart", "a</b>", "end tag </b> has no start tag at byte 1"},
    Malformed{"EndTagOfVoidElement", "a<br></br>", "end tag </br> has no start tag at byte 5"},
    Malformed{"Misnested", "<b><i>x</b></i>",
              "end tag </b> closes <i> (at byte 3) before its own end at byte 7"},
    Malformed{"NeverClosed", "<b>x", "element <b> is never closed at byte 0"},
    Malformed{"UnterminatedTag", "a <b", "unterminated tag <b at byte 2"},
    Malformed{"TagInterruptedByTag", "<b <i>x", "unterminated tag <b  at byte 0"},
    Malformed{"UnterminatedQuote", "<a href=\"x>y</a>", "unterminated attribute value in tag <a href=\"x>y</a> at byte 0"},
    Malformed{"UnterminatedEndTag", "<b>x</b", "unterminated end tag </b at byte 4"},
    Malformed{"UnterminatedComment", "a<!-- b", "unterminated comment at byte 1"},
    Malformed{"LoneLessThan", "a < b", "a '<' that starts no tag (write &lt; for the character) at byte 2"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HTMLPlainText, IsTheTextWithBlocksAsLineBreaks) {
  // The </p><p> pair makes one line break, not two, and the outer tags make none at the start or
  // end. The inline img adds nothing, and the space before it stays.
  EXPECT_EQ(htmlPlainText(parseHTMLFragment("<p>The <b>red</b> car&amp;co.</p><p>Next<br>line <img src=\"a\"></p>")),
            "The red car&co.\nNext\nline ");
  EXPECT_EQ(htmlPlainText(parseHTMLFragment("<a title=\"Bonjour le monde\">Hello</a>")), "Hello");
}

TEST(EscapeHTMLText, EscapesMarkupCharactersAndNoBreakSpace) {
  // The literal is split after \xA0 because a hex escape takes every hex digit that follows, and
  // the e would become part of it. Quotes and é pass through unescaped.
  EXPECT_EQ(escapeHTMLText("a & b < c > d\xC2\xA0" "e \"é\""), "a &amp; b &lt; c &gt; d&nbsp;e \"é\"");
}

struct TagCheck {
  const char* name;
  std::string input;
  std::string output;
  bool same;
};
class HoldsSameTags : public testing::TestWithParam<TagCheck> {};
TEST_P(HoldsSameTags, ComparesTagsByteForByte) {
  // Only the input is parsed up front and must be well formed. The output goes in as a string, so
  // one that does not parse, as in Misnested and StrayLessThan, must give false and not throw.
  EXPECT_EQ(holdsSameTags(parseHTMLFragment(GetParam().input), GetParam().output), GetParam().same);
}
// Tags may change their order, but each must keep its parent: in SameParentsReordered <br> and <i>
// swap places inside <b> and still match, while a <br> that moves from <b> to <i> does not. Letter
// case and quote style count as well, although the parser itself pairs <DIV> with </div>.
INSTANTIATE_TEST_SUITE_P(Table, HoldsSameTags, testing::Values(
    TagCheck{"Same", "The <b>red</b> car.", "El coche <b>rojo</b>.", true},
    TagCheck{"Reordered", "<x1>a</x1> <x2>b</x2>", "<x2>B</x2> <x1>A</x1>", true},
    TagCheck{"NestedWithVoid", "<b>a <i>b</i><br></b>", "<b><i>B</i> A<br></b>", true},
    TagCheck{"Dropped", "I <b>do</b> not know.", "No lo sé.", false},
    TagCheck{"DroppedVoid", "a<br>b", "A B", false},
    TagCheck{"Doubled", "The <b>red</b> car.", "<b>El</b> coche <b>rojo</b>.", false},
    TagCheck{"Misnested", "<b>a</b><i>b</i>", "<b>a<i></b>b</i>", false},
    TagCheck{"AttributeChanged", "<a href=\"x\">a</a>", "<a href='x'>a</a>", false},
    TagCheck{"CaseChanged", "<B>a</B>", "<b>a</b>", false},
    TagCheck{"ElementAdded", "a", "<b>a</b>", false},
    TagCheck{"StrayLessThan", "a", "a < b", false},
    TagCheck{"VoidInAnotherParent", "<b>a<br></b> <i>c</i>", "<b>A</b> <i>C<br></i>", false},
    TagCheck{"VoidJustOutsideItsParent", "<a href=\"x\">a <img src=\"i\"></a> b", "<a href=\"x\">A</a> <img src=\"i\"> B", false},
    TagCheck{"VoidLeftItsParentForTheTop", "<b>a<x3/></b>", "<b>A</b><x3/>", false},
    TagCheck{"CommentInAnotherParent", "<b>a<!-- c --></b><i>b</i>", "<b>A</b><i><!-- c -->B</i>", false},
    TagCheck{"ElementInAnotherParent", "<b>a <i>b</i></b> c", "<b>A</b> <i>B</i> C", false},
    TagCheck{"SameParentsReordered", "<b>a <i>b</i><br> c</b> <u>d</u>", "<u>D</u> <b>C<br> <i>B</i> A</b>", true}),
    [](const auto& info) { return std::string(info.param.name); });

// A word that inline tags cut goes to the engine whole in a made-up element,
// and comes back with its own tags.
struct CutWords {
  const char* name;
  std::string fragment;
  std::string sent;
  std::string output;    // the engine's, for sent
  std::string restored;
};
// GoogleTest finds this overload through the namespace of CutWords and prints the row's name in
// its messages, where it would otherwise dump the bytes of the struct.
void PrintTo(const CutWords& row, std::ostream* out) { *out << row.name; }
class CutWordsJoined : public testing::TestWithParam<CutWords> {};
TEST_P(CutWordsJoined, GoWholeAndComeBackWithTheirTags) {
  const HTMLFragment fragment = parseHTMLFragment(GetParam().fragment);
  const CutHTMLFragment cut = cutWordsJoined(fragment);
  EXPECT_EQ(cut.text, GetParam().sent);
  const std::string restored = cutWordsRestored(cut, GetParam().output);
  EXPECT_EQ(restored, GetParam().restored);
  // The restored text may still lack tags, as in LostWord, where "A Z" has no <b>. Only after
  // withLostElementsRestored has put the missing ones back must the tags equal those of the input.
  EXPECT_TRUE(holdsSameTags(fragment, withLostElementsRestored(fragment, restored)));
}
// The made-up elements are numbered, so ReferencesDecoded can return them swapped and each still
// gets its own tags. A word whose pieces still line up keeps its tags in place, as the span around
// "-" does in Complexión-Depende. If they do not line up, the tags follow the word empty, as
// <em></em> does. A decoded &#64; comes back as a plain @.
INSTANTIATE_TEST_SUITE_P(Table, CutWordsJoined, testing::Values(
    CutWords{"UnchangedKeepsItsTagsInPlace",
             "the <code><span>python</span><em><span>X</span></em>.<em>Y</em></code> package",
             "the <code><lumaglot-cut-1>pythonX.Y</lumaglot-cut-1></code> package",
             "el envase <code><lumaglot-cut-1>pythonX.Y</lumaglot-cut-1></code>",
             "el envase <code><span>python</span><em><span>X</span></em>.<em>Y</em></code>"},
    CutWords{"TranslatedWithTheSameRuns", "Build<span class=\"o\">-</span>Depends: python",
             "<lumaglot-cut-1>Build-Depends:</lumaglot-cut-1> python",
             "<lumaglot-cut-1>Complexión-Depende</lumaglot-cut-1>: pitón",
             "Complexión<span class=\"o\">-</span>Depende: pitón"},
    CutWords{"TranslatedOtherwiseGoesBeforeItsTags", "in /usr/<em>share</em>/doc now",
             "in <lumaglot-cut-1>/usr/share/doc</lumaglot-cut-1> now",
             "en /<lumaglot-cut-1>usr/doc/de acción</lumaglot-cut-1> ahora",
             "en /usr/doc/de acción<em></em> ahora"},
    CutWords{"ReferencesDecoded", "flight<span>&#64;</span>debian.org, <b>x</b>y",
             "<lumaglot-cut-1>flight@debian.org,</lumaglot-cut-1> <lumaglot-cut-2>xy</lumaglot-cut-2>",
             "<lumaglot-cut-2>XY</lumaglot-cut-2> <lumaglot-cut-1>flight@debian.org</lumaglot-cut-1>,",
             "<b>XY</b> flight<span>@</span>debian.org,"},
    CutWords{"PunctuationBesideTagsIsNoCut", "a <a href=\"#\">link</a>, (<code>f</code>) &amp; <b>x</b>-",
             "a <a href=\"#\">link</a>, (<code>f</code>) &amp; <b>x</b>-",
             "<b>X</b>- <a href=\"#\">LINK</a>, (<code>F</code>) &amp; A",
             "<b>X</b>- <a href=\"#\">LINK</a>, (<code>F</code>) &amp; A"},
    CutWords{"TagsThatCloseOutsideTheWord", "<b>big cut</b>word <i>a <u>b</u></i>c",
             "<b>big cut</b>word <i>a <u>b</u></i>c", "<b>BIG CUT</b>WORD <i>A <u>B</u></i>C",
             "<b>BIG CUT</b>WORD <i>A <u>B</u></i>C"},
    CutWords{"MadeUpNameTaken", "<lumaglot-cut-1>a</lumaglot-cut-1>b", "<lumaglot-cut-1>a</lumaglot-cut-1>b",
             "<lumaglot-cut-1>A</lumaglot-cut-1>B", "<lumaglot-cut-1>A</lumaglot-cut-1>B"},
    // The engine lost or split the word: its made-up tags go, its own are missing.
    CutWords{"LostWord", "a <b>x</b>y z", "a <lumaglot-cut-1>xy</lumaglot-cut-1> z", "A Z", "A Z"},
    CutWords{"SplitWord", "a <b>x</b>y z", "a <lumaglot-cut-1>xy</lumaglot-cut-1> z",
             "<lumaglot-cut-1>X</lumaglot-cut-1> A <lumaglot-cut-1>Y</lumaglot-cut-1>", "X A Y"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lumaglot
