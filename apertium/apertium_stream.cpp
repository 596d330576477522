#include "apertium/apertium_stream.h"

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

}  // namespace lumaglot
