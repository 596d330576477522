// HTML fragments as clients send them with format "html": text with character
// references, inline and block elements with attributes, void elements and
// comments. Parsing, the fragment's plain text (what detection reads), the
// words that tags cut, joined for the engine and cut again after it, the
// mending of a translation's tags, and the check that a translation holds
// exactly the input's tags. Pure functions on UTF-8 text, safe on any
// thread; tags are kept as their source bytes and never rewritten.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace lumaglot {

// One piece of a fragment, in source order.
struct HTMLNode {
  // text: a run of characters between two tags. voidTag: a void element
  // (<br>, <img ...>), a self-closed <x/> or a comment; it has no end tag.
  enum class Kind { text, startTag, endTag, voidTag };
  Kind kind = Kind::text;
  std::string bytes;  // the source bytes, character references undecoded
  std::string text;   // text only: the characters, references decoded
  std::string name;   // tags: ASCII lower case; empty for a comment
  bool block = false;  // tags of an element that ends a sentence (<p>, <br>, ...)
  std::size_t offset = 0;  // of the first byte in the fragment
  std::size_t partner = 0;  // start and end tags: the index of the other one
};

struct HTMLFragment {
  std::vector<HTMLNode> nodes;
};

// what() is one line that names the fault and its byte offset, without the
// text's index: "end tag </b> at byte 17 has no start tag".
class HTMLFragmentError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Throws HTMLFragmentError for an unterminated tag or comment, a '<' that
// starts no tag, an end tag without an open start tag of its name (also a
// misnested one) and an element left open. Input is valid UTF-8.
HTMLFragment parseHTMLFragment(std::string_view fragment);

// The bytes of the fragment's tags and comments; the rest of its bytes are
// its text, character references as written.
std::size_t markupBytesOf(const HTMLFragment& fragment);

// The characters of the fragment's text: references decoded, tags dropped,
// a line break between two texts that a block element's tag separates, so
// that it ends a sentence.
std::string htmlPlainText(const HTMLFragment& fragment);

// Text as fragment bytes: '&', '<', '>' and U+00A0 as references, the rest
// as it is.
std::string escapeHTMLText(std::string_view text);

// True when output is a well-formed fragment whose tags are exactly the
// input's: each start, end and void tag once, byte for byte, well nested,
// each inside the same parent element as in the input (void elements
// included). Order among siblings may differ.
bool holdsSameTags(const HTMLFragment& input, std::string_view output);

// A fragment as it goes to the engine when inline tags cut a word
// ("python<em>X</em>.<em>Y</em>", "flight<span>@</span>debian.org",
// "Build<span>-</span>Depends"): the word's tags are taken out, so that the
// engine reads the word whole as it would in plain text, and the word goes
// in a made-up element "<lumaglot-cut-N>" that marks where it lands. A cut
// is a run of tags between two characters that are not blanks, with a letter
// or digit before and after it in the same run of non-blanks; a cut word is
// left as it is when its tags would not close inside it ("<b>big
// cut</b>word") or when the fragment already uses the made-up name.
struct CutHTMLFragment {
  struct Part {
    bool tag = false;
    std::string bytes;  // tag: its source bytes; text: its characters, decoded
  };
  struct CutWord {
    std::string name;         // of the made-up element, lower case
    std::vector<Part> parts;  // in source order, text and tags alternating
  };
  std::string text;  // what the engine gets
  std::vector<CutWord> words;
};
CutHTMLFragment cutWordsJoined(const HTMLFragment& fragment);

// The engine's output with each cut word's made-up element replaced by the
// word's own tags and text. A word that came back as it went keeps its tags
// at their places; a translated one whose runs of letters and digits and of
// other characters match the source's one for one has its tags at the same
// runs; otherwise its translation goes before its tags, which come back
// empty. A word whose element was lost, doubled or carries other tags loses
// its made-up tags only: withLostElementsRestored puts its own back.
std::string cutWordsRestored(const CutHTMLFragment& cut, std::string_view output);

// Mends what the engine does to tags without losing a word of the
// translation: an element whose words the engine dropped ("I <b>would</b>
// like" as "Me gustaría") comes back empty, with the elements inside it,
// just before the next of the input's tags that the output holds (at the end
// when none does); a void element or comment that came out just outside its
// parent element, with only blanks and other tags between, goes back just
// inside it. Anything else stays as it is, for holdsSameTags to judge.
std::string withLostElementsRestored(const HTMLFragment& input, std::string_view output);

}  // namespace lumaglot
