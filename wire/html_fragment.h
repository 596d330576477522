// HTML fragments as clients send them with format "html": text with character
// references, inline and block elements with attributes, void elements and
// comments. Parsing, the fragment's plain text (what detection reads), and the
// check that a translation holds exactly the input's tags. Pure functions on
// UTF-8 text, safe on any thread; tags are kept as their source bytes and
// never rewritten.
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

// The characters of the fragment's text: references decoded, tags dropped,
// a line break between two texts that a block element's tag separates, so
// that it ends a sentence.
std::string htmlPlainText(const HTMLFragment& fragment);

// Text as fragment bytes: '&', '<', '>' and U+00A0 as references, the rest
// as it is.
std::string escapeHTMLText(std::string_view text);

// True when output is a well-formed fragment whose tags are exactly the
// input's: each start, end and void tag once, byte for byte, well nested.
// Order may differ.
bool holdsSameTags(const HTMLFragment& input, std::string_view output);

}  // namespace lumaglot
