#include "apertium/apertium_stream.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "wire/html_fragment.h"
#include "wire/unicode_text.h"

namespace lumaglot {

namespace {

bool isReserved(char c) {
  switch (c) {
    case '$': case '/': case '<': case '>': case '@': case '[': case '\\': case ']':
    case '^': case '{': case '}':
      return true;
    default:
      return false;
  }
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '~'; }

bool endsParagraph(std::string_view run) {
  return run.find("\n\n") != std::string_view::npos || run.find("\r\n\r\n") != std::string_view::npos;
}

constexpr std::string_view SENTENCE_END = ".[]";

void appendEscaped(std::string& stream, std::string_view text) {
  for (const char c : text) {
    if (isReserved(c)) stream += '\\';
    stream += c;
  }
}

constexpr std::string_view NO_BREAK_SPACE = "\xC2\xA0";

// The inline elements whose words carry their number ("bound"), numbered from
// 1 in source order, so that an element's ancestors have smaller numbers.
// An element is bound when it is not a block, holds no block, holds a word
// with a letter or digit (the engine may drop the binding of bare
// punctuation) and every element inside it is bound too: a fixed element's
// end tag inside a bound one would otherwise come out after the bound
// one's. Every other tag stays where it is; void elements do not count.
struct Markup {
  const HTMLFragment& fragment;
  std::vector<std::size_t> number;  // per node: its element's number, 0 when not bound
  std::vector<std::size_t> startOf;  // per number: the index of its start tag
};

Markup markupOf(const HTMLFragment& fragment) {
  Markup markup{.fragment = fragment, .number = {}, .startOf = {0}};
  const std::vector<HTMLNode>& nodes = fragment.nodes;
  std::vector<bool> holdsBlock(nodes.size(), false);
  std::vector<bool> holdsWord(nodes.size(), false);
  std::vector<bool> holdsFixed(nodes.size(), false);
  std::vector<bool> bound(nodes.size(), false);
  std::vector<std::size_t> open;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const HTMLNode& node = nodes[i];
    if (node.kind == HTMLNode::Kind::text) {
      if (containsLetterOrDigit(node.text)) for (const std::size_t s : open) holdsWord[s] = true;
    } else if (node.block) {
      for (const std::size_t s : open) holdsBlock[s] = true;
    }
    if (node.kind == HTMLNode::Kind::startTag) open.push_back(i);
    if (node.kind == HTMLNode::Kind::endTag) {
      const std::size_t start = open.back();
      open.pop_back();
      bound[start] = !node.block && !holdsBlock[start] && holdsWord[start] && !holdsFixed[start];
      if (!bound[start] && !open.empty()) holdsFixed[open.back()] = true;
    }
  }
  markup.number.assign(nodes.size(), 0);
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (!bound[i]) continue;
    markup.number[i] = markup.startOf.size();
    markup.number[nodes[i].partner] = markup.startOf.size();
    markup.startOf.push_back(i);
  }
  return markup;
}

// "[[1;4]]": the numbers of the open bound elements, outermost first.
std::string wordBoundBlank(const std::vector<std::size_t>& numbers) {
  std::string blank = "[[";
  for (std::size_t k = 0; k < numbers.size(); ++k) {
    if (k > 0) blank += ';';
    blank += std::to_string(numbers[k]);
  }
  return blank + "]]";
}

// A text node's words and blanks; words inside bound elements carry them.
void appendHTMLText(std::string& stream, std::string_view text, const std::vector<std::size_t>& bound,
                    bool& sawWord) {
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t end = i;
    const bool blank = isBlank(text[i]);
    while (end < text.size() && isBlank(text[end]) == blank) ++end;
    const std::string_view run = text.substr(i, end - i);
    if (blank && run == " ") {
      stream += ' ';
    } else if (blank) {
      // An empty line ends a paragraph, as in plain text.
      if (sawWord && endsParagraph(run)) {
        stream += SENTENCE_END;
        sawWord = false;
      }
      stream += '[';
      stream += run;
      stream += ']';
    } else {
      if (!bound.empty()) stream += wordBoundBlank(bound);
      appendEscaped(stream, run);
      if (!bound.empty()) stream += "[[/]]";
      sawWord = true;
    }
    i = end;
  }
}

// Rebuilds a fragment from the engine's output: text escaped as HTML,
// superblanks as they are, and each word inside the bound elements it
// carries. Blanks and fixed tags between two words are held back, so that
// elements close right after their last word and open right before their
// first.
class HTMLRebuilder {
 public:
  explicit HTMLRebuilder(const Markup& markup) : markup(markup) {}

  void word(std::vector<std::size_t> numbers, std::string_view text) {
    std::sort(numbers.begin(), numbers.end());
    numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
    std::size_t common = 0;
    while (common < open.size() && common < numbers.size() && open[common] == numbers[common]) ++common;
    while (open.size() > common) {
      out += tagBytes(markup.fragment.nodes[markup.startOf[open.back()]].partner);
      open.pop_back();
    }
    out += held;
    held.clear();
    for (std::size_t k = common; k < numbers.size(); ++k) {
      out += tagBytes(markup.startOf[numbers[k]]);
      open.push_back(numbers[k]);
    }
    out += escapeHTMLText(text);
  }
  void blank(std::string_view bytes) { held += bytes; }
  // Text that carries no element: words the engine added or split off a
  // bound word ("/usr/bin" may come back as "usr", "/", "de", "cubo" with
  // only "usr" and "cubo" bound), punctuation and no-break spaces. Held
  // like a blank, it stays inside an element whose words are on both sides
  // of it, and comes before the next element's start or after the last
  // one's end otherwise.
  void neutral(std::string_view text) { held += escapeHTMLText(text); }
  std::string finish() {
    word({}, "");
    return std::move(out);
  }
  // Numbers the fragment does not have are ignored: no element appears that
  // the input did not have.
  bool known(std::size_t number) const { return number > 0 && number < markup.startOf.size(); }

 private:
  const std::string& tagBytes(std::size_t node) const { return markup.fragment.nodes[node].bytes; }
  const Markup& markup;
  std::string out;
  std::string held;
  std::vector<std::size_t> open;  // element numbers, outermost first
};

// The content of a block up to its unescaped close, unescaped; at is just
// past the opening bracket(s) and ends past the close.
std::string unescapedUntil(std::string_view stream, std::size_t& at, std::string_view close) {
  std::string content;
  while (at < stream.size()) {
    if (stream[at] == '\\' && at + 1 < stream.size()) {
      content += stream[at + 1];
      at += 2;
    } else if (stream.substr(at, close.size()) == close) {
      at += close.size();
      return content;
    } else {
      content += stream[at++];
    }
  }
  return content;
}

std::vector<std::size_t> numbersIn(std::string_view list, const HTMLRebuilder& rebuilder) {
  std::vector<std::size_t> numbers;
  std::size_t value = 0;
  bool digits = false;
  for (std::size_t i = 0; i <= list.size(); ++i) {
    if (i < list.size() && list[i] >= '0' && list[i] <= '9') {
      value = std::min<std::size_t>(value * 10 + static_cast<std::size_t>(list[i] - '0'), 1'000'000'000);
      digits = true;
      continue;
    }
    if (digits && rebuilder.known(value)) numbers.push_back(value);
    value = 0;
    digits = false;
  }
  return numbers;
}

}  // namespace

std::string deformatText(std::string_view text) {
  std::string stream;
  stream.reserve(text.size() + text.size() / 8 + 8);
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (!isBlank(c)) {
      if (isReserved(c)) stream += '\\';
      stream += c;
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && isBlank(text[end])) ++end;
    const std::string_view run = text.substr(i, end - i);
    if (endsParagraph(run) || end == text.size()) stream += SENTENCE_END;
    if (run == " ") {
      stream += ' ';
    } else {
      stream += '[';
      stream += run;
      stream += ']';
    }
    i = end;
  }
  if (text.empty() || !isBlank(text.back())) stream += SENTENCE_END;
  return stream;
}

std::string reformatText(std::string_view stream) {
  std::string text;
  text.reserve(stream.size());
  for (std::size_t i = 0; i < stream.size(); ++i) {
    const char c = stream[i];
    if (c == '.' && stream.substr(i, SENTENCE_END.size()) == SENTENCE_END) {
      i += SENTENCE_END.size() - 1;
    } else if (c == '\\' && i + 1 < stream.size() && isReserved(stream[i + 1])) {
      text += stream[++i];
    } else if (c != '[' && c != ']') {
      text += c;
    }
  }
  return text;
}

std::string deformatHTML(const HTMLFragment& fragment) {
  const Markup markup = markupOf(fragment);
  const std::vector<HTMLNode>& nodes = fragment.nodes;
  std::size_t bytes = 0;
  for (const HTMLNode& node : nodes) bytes += node.bytes.size();
  std::string stream;
  stream.reserve(bytes + bytes / 4 + 8);
  std::vector<std::size_t> bound;
  bool sawWord = false;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const HTMLNode& node = nodes[i];
    if (node.kind == HTMLNode::Kind::text) {
      appendHTMLText(stream, node.text, bound, sawWord);
    } else if (markup.number[i] != 0) {
      if (node.kind == HTMLNode::Kind::startTag) bound.push_back(markup.number[i]);
      if (node.kind == HTMLNode::Kind::endTag) bound.pop_back();
    } else {
      if (node.block && sawWord) stream += SENTENCE_END;
      if (node.block) sawWord = false;
      stream += '[';
      appendEscaped(stream, node.bytes);
      stream += ']';
    }
  }
  stream += SENTENCE_END;
  return stream;
}

std::string reformatHTML(std::string_view stream, const HTMLFragment& fragment) {
  const Markup markup = markupOf(fragment);
  HTMLRebuilder rebuilder(markup);
  std::string plainWord;
  const auto endPlainWord = [&] {
    if (plainWord.empty()) return;
    rebuilder.neutral(plainWord);
    plainWord.clear();
  };
  std::size_t i = 0;
  while (i < stream.size()) {
    const char c = stream[i];
    if (c == '.' && stream.substr(i, SENTENCE_END.size()) == SENTENCE_END) {
      i += SENTENCE_END.size();
    } else if (c == '\\' && i + 1 < stream.size() && isReserved(stream[i + 1])) {
      plainWord += stream[i + 1];
      i += 2;
    } else if (c == '[' && i + 1 < stream.size() && stream[i + 1] == '[') {
      endPlainWord();
      i += 2;
      const std::string numbers = unescapedUntil(stream, i, "]]");
      const std::string text = unescapedUntil(stream, i, "[[/]]");
      rebuilder.word(numbersIn(numbers, rebuilder), text);
    } else if (c == '[') {
      endPlainWord();
      ++i;
      rebuilder.blank(unescapedUntil(stream, i, "]"));
    } else if (c == ']') {
      ++i;
    } else if (isBlank(c)) {
      endPlainWord();
      rebuilder.blank(std::string_view(&stream[i], 1));
      ++i;
    } else if (c == NO_BREAK_SPACE[0] && stream.substr(i, NO_BREAK_SPACE.size()) == NO_BREAK_SPACE) {
      endPlainWord();
      rebuilder.neutral(NO_BREAK_SPACE);
      i += NO_BREAK_SPACE.size();
    } else {
      plainWord += c;
      ++i;
    }
  }
  endPlainWord();
  return rebuilder.finish();
}

}  // namespace lumaglot
