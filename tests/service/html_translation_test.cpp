#include "service/html_translation.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "service/batch_translation.h"
#include "sessions/session_cache.h"
#include "tests/support/run_coroutine.h"
#include "tests/support/scripted_engine.h"

namespace lumaglot {
namespace {

using Texts = std::vector<std::string>;
using Status = AvailabilityStatus;

// Upper-cases the text outside tags and character references, so that a
// translation is easy to expect and its tags are the fragment's own.
std::string upperOutsideTags(const std::string& text, const std::string&, const std::string&) {
  std::string out = text;
  char closing = 0;
  for (char& c : out) {
    if (closing == 0 && (c == '<' || c == '&')) closing = c == '<' ? '>' : ';';
    if (closing == 0 && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c == closing) closing = 0;
  }
  return out;
}

// The request holds the parse of its own text, handed along so that the
// engine parses nothing again.
bool carriesItsParse(const TranslationRequest& request) {
  if (!request.fragment) return false;
  std::string joined;
  for (const HTMLNode& node : request.fragment->nodes) joined += node.bytes;
  return joined == request.sourceText;
}

class HTMLBatchTest : public testing::Test {
 protected:
  RestoreProductEngines restore;  // first: outlives the scripts below
  void SetUp() override {
    engine = ScriptedEngine::install();
    script = RecognizerScript::install();
    engine->setPairStatus("ja", "ko", Status::installed);
    engine->setTranslator(upperOutsideTags);
    runOnPool(SessionCache::shared().clear());
  }
  void TearDown() override { runOnPool(SessionCache::shared().clear()); }

  TranslateResponsePayload translate(Texts texts, std::string from = "ja", std::string format = "html") {
    return runOnPool(appleTranslateBatch(std::move(texts), std::move(from), "ko", "highFidelity", std::move(format)));
  }

  std::shared_ptr<ScriptedEngine> engine;
  std::shared_ptr<RecognizerScript> script;
};

TEST_F(HTMLBatchTest, FragmentsGoWholeInOneCallMarkedAsHTML) {
  const Texts texts{"The <b>big</b> house.", "only text", " <a href=\"y\">edge</a> "};
  const auto result = translate(texts);
  EXPECT_EQ(result.translations, (Texts{"THE <b>BIG</b> HOUSE.", "ONLY TEXT", " <a href=\"y\">EDGE</a> "}));
  const auto calls = engine->translationCalls();
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_EQ(calls[0].requests.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(calls[0].requests[i].sourceText, texts[i]);
    EXPECT_EQ(calls[0].requests[i].format, TextFormat::html);
    EXPECT_TRUE(carriesItsParse(calls[0].requests[i])) << i;
  }
}

// Letters in attributes do not count: a fragment whose text has none is its
// own translation, as a letterless text is.
TEST_F(HTMLBatchTest, FragmentsWithoutALetterInTheirTextAreNeverSent) {
  script->setHypotheses("see this", {{"ja", 0.9}});
  const Texts texts{"<img src=\"a\" alt=\"Picture\"><br>", "<b>42</b> &mdash;", "", "see <b>this</b>"};
  const auto result = translate(texts, "auto");
  EXPECT_EQ(result.detected[3], "ja");
  EXPECT_EQ(result.translations[0], texts[0]);
  EXPECT_EQ(result.translations[1], texts[1]);
  EXPECT_EQ(result.translations[2], texts[2]);
  const auto calls = engine->translationCalls();
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_EQ(calls[0].requests.size(), 1u);
  EXPECT_EQ(calls[0].requests[0].sourceText, "see <b>this</b>");
}

TEST_F(HTMLBatchTest, TextFormatSendsTextsAsTheyAre) {
  const auto result = translate({"a <b"}, "ja", "text");
  EXPECT_EQ(result.translations, (Texts{"A <b"}));
  const auto calls = engine->translationCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].requests[0].format, TextFormat::text);
}

// What a mangling engine does to one translation, and what comes back: the
// whole translation mended, or (mended empty) the repair by text runs.
struct Mangling {
  const char* name;
  std::function<std::string(std::string)> mangle;
  const char* mended = "";
};
void PrintTo(const Mangling& row, std::ostream* out) { *out << row.name; }

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

class HTMLBatchRepairs : public HTMLBatchTest, public testing::WithParamInterface<Mangling> {};

// The second fragment is mangled in the first call. Mended in place, it
// needs no second call; repaired, the second call carries its text runs
// only, which the mangling leaves alone (they hold no tag).
TEST_P(HTMLBatchRepairs, MendTheTranslationOrRepairTheFragmentByItsTextRuns) {
  engine->setResponseShaper([mangle = GetParam().mangle](std::vector<TranslationResponse> responses) {
    if (responses.size() == 3) responses[1].targetText = mangle(responses[1].targetText);
    return responses;
  });
  const std::string fragment = "The <b class=\"k\">big <i>red</i><x3/></b> house<br>now &amp; then.";
  const auto result = translate({"one <b>x</b>", fragment, "two"});
  const std::string mended = GetParam().mended;
  const std::string repaired = "THE <b class=\"k\">BIG <i>RED</i><x3/></b> HOUSE<br>NOW &amp; THEN.";
  EXPECT_EQ(result.translations, (Texts{"ONE <b>X</b>", mended.empty() ? repaired : mended, "TWO"}));
  const auto calls = engine->translationCalls();
  ASSERT_EQ(calls.size(), mended.empty() ? 2u : 1u);
  if (!mended.empty()) return;
  Texts runs;
  for (const TranslationRequest& request : calls[1].requests) {
    runs.push_back(request.sourceText);
    EXPECT_EQ(request.format, TextFormat::html);
    EXPECT_TRUE(carriesItsParse(request)) << request.sourceText;
  }
  EXPECT_EQ(runs, (Texts{"The ", "big ", "red", " house", "now &amp; then."}));
}
INSTANTIATE_TEST_SUITE_P(Table, HTMLBatchRepairs, testing::Values(
    // An element whose words the engine dropped comes back empty, before the next tag.
    Mangling{"DroppedElement", [](std::string t) { return replaced(replaced(t, "<i>", ""), "</i>", ""); },
             "THE <b class=\"k\">BIG RED<i></i><x3/></b> HOUSE<br>NOW &amp; THEN."},
    Mangling{"DroppedElementWithWhatIsInside",
             [](std::string t) { return replaced(t, "<b class=\"k\">BIG <i>RED</i><x3/></b> ", ""); },
             "THE HOUSE<b class=\"k\"><i></i><x3/></b><br>NOW &amp; THEN."},
    // A void element just outside its parent goes back inside.
    Mangling{"VoidJustAfterItsParent", [](std::string t) { return replaced(t, "<x3/></b>", "</b> <x3/>"); },
             "THE <b class=\"k\">BIG <i>RED</i><x3/></b>  HOUSE<br>NOW &amp; THEN."},
    Mangling{"VoidJustBeforeItsParent",
             [](std::string t) { return replaced(replaced(t, "<x3/>", ""), "<b class", "<x3/><b class"); },
             "THE <b class=\"k\"><x3/>BIG <i>RED</i></b> HOUSE<br>NOW &amp; THEN."},
    // A void element in another parent, or away from its own, is a mangle.
    Mangling{"VoidInAnotherElement", [](std::string t) { return replaced(t, "RED</i><x3/>", "RED<x3/></i>"); }},
    Mangling{"VoidAwayFromItsParent", [](std::string t) { return replaced(replaced(t, "<x3/>", ""), "HOUSE", "HOUSE<x3/>"); }},
    Mangling{"VoidAtTheTop", [](std::string t) { return replaced(replaced(t, "<x3/>", ""), "THE", "<x3/>THE"); }},
    Mangling{"ElementInAnotherParent", [](std::string t) { return replaced(replaced(t, "<i>RED</i>", ""), "HOUSE", "<i>RED</i>HOUSE"); }},
    Mangling{"DroppedVoid", [](std::string t) { return replaced(t, "<br>", " "); }},
    Mangling{"DroppedEndOnly", [](std::string t) { return replaced(t, "</b>", ""); }},
    Mangling{"DroppedButItsInnerElementStayed", [](std::string t) { return replaced(replaced(t, "<b class=\"k\">", ""), "</b>", ""); }},
    Mangling{"Doubled", [](std::string t) { return replaced(t, "<i>RED</i>", "<i>RED</i> <i>RED</i>"); }},
    Mangling{"DoubledVoid", [](std::string t) { return replaced(t, "<br>", "<br><br>"); }},
    Mangling{"EndTagsSwapped", [](std::string t) { return replaced(t, "</i><x3/></b>", "</b><x3/></i>"); }},
    Mangling{"ElementAdded", [](std::string t) { return t + " <u>NEW</u>"; }},
    Mangling{"AttributeChanged", [](std::string t) { return replaced(t, "class=\"k\"", "class=\"K\""); }},
    Mangling{"StrayMarkup", [](std::string t) { return t + " <"; }},
    Mangling{"AllTagsLost", [](std::string) { return std::string("THE BIG RED HOUSE NOW"); }}),
    [](const auto& info) { return std::string(info.param.name); });

// The engine reads a word that tags cut as one word, as in plain text, and
// the word comes back with its tags, in one call.
TEST_F(HTMLBatchTest, WordsThatTagsCutGoWhole) {
  const auto result = translate({"mail flight<span>&#64;</span>debian.org today"});
  EXPECT_EQ(result.translations, (Texts{"MAIL FLIGHT<span>@</span>DEBIAN.ORG TODAY"}));
  const auto calls = engine->translationCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].requests.at(0).sourceText, "mail <lumaglot-cut-1>flight@debian.org</lumaglot-cut-1> today");
  EXPECT_TRUE(carriesItsParse(calls[0].requests.at(0)));
}

TEST_F(HTMLBatchTest, MalformedFragmentFailsTheBatchBeforeAnyWork) {
  try {
    translate({"fine", "a </b> b"}, "auto");
    FAIL() << "translated";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()),
              "text 1 is not a well-formed HTML fragment: end tag </b> has no start tag at byte 2");
  }
  EXPECT_TRUE(engine->statusQueries().empty());
  EXPECT_TRUE(engine->translationCalls().empty());
  EXPECT_EQ(script->recognizersMade(), 0);
}

TEST_F(HTMLBatchTest, DetectionReadsTheTextNotTheTags) {
  script->setHypotheses("Hello world", {{"ja", 0.9}});
  script->setHypotheses("Annyeong", {{"ko", 0.9}});
  const auto result = translate({"<a title=\"Bonjour\">Hello</a> world", "<p>Annyeong</p>"}, "auto");
  EXPECT_EQ(result.detected, (Texts{"ja", "ko"}));
  // The text in the target language comes back as it was sent.
  EXPECT_EQ(result.translations, (Texts{"<a title=\"Bonjour\">HELLO</a> WORLD", "<p>Annyeong</p>"}));
  for (const std::string& text : script->processedTexts()) {
    EXPECT_EQ(text.find('<'), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace lumaglot
