#include "lang/text_words.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace lumaglot {

namespace {

bool isLetter(UChar32 c) { return u_isalpha(c) || (U_GET_GC_MASK(c) & U_GC_M_MASK) != 0; }
bool isApostrophe(UChar32 c) { return c == U'\'' || c == 0x2019; }
// Catalan's middle dot between two l's ("sol·licitud") is part of the word.
bool isGeminationDot(const std::u32string& text, std::size_t at, std::size_t begin, std::size_t end) {
  auto isL = [](char32_t c) { return c == U'l' || c == U'L'; };
  return text[at] == U'\u00B7' && at > begin && at + 1 < end && isL(text[at - 1]) && isL(text[at + 1]);
}

// Brackets part words as spaces do: "regla(s)", "(remoto)".
bool isBreak(UChar32 c) {
  return u_isUWhiteSpace(c) || c == U'(' || c == U')' || c == U'[' || c == U']' || c == U'{' || c == U'}';
}

// Punctuation that may wrap a prose word: quotes, brackets, sentence marks.
// The marks that join the parts of an identifier or a path are not among them.
bool isWrapping(UChar32 c) {
  switch (c) {
    case U'-': case U'_': case U'/': case U'\\': case U'@': case U'#': case U'%': case U'&':
      return false;
    default:
      return u_ispunct(c) || c == U'`' || c == U'´' || c == U'<' || c == U'>' || c == U'|' || c == U'+' ||
             c == U'=' || c == U'~' || c == U'^' || c == U'$';
  }
}

std::u32string decode(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  while (i < length) {
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    out.push_back(c < 0 ? U'\uFFFD' : static_cast<char32_t>(c));
  }
  return out;
}

struct Candidate {
  std::u32string word;
  std::u32string compound;  // the hyphenated whole it is a part of, if any
  bool acronym = false;  // two or more letters, all capitals
  bool lower = false;    // has a lower-case letter
};

// One hyphen-free piece of a chunk; empty when it is not a prose word
// (camelCase names are identifiers).
Candidate piece(std::u32string_view letters) {
  Candidate candidate;
  int capitals = 0;
  int count = 0;
  bool camel = false;
  for (const char32_t c : letters) {
    if (isApostrophe(static_cast<UChar32>(c))) {
      candidate.word.push_back(U'\'');
      continue;
    }
    ++count;
    if (u_islower(static_cast<UChar32>(c))) {
      candidate.lower = true;
    } else if (u_isupper(static_cast<UChar32>(c))) {
      ++capitals;
      if (candidate.lower) camel = true;
    }
    candidate.word.push_back(c);
  }
  if (camel) return {};
  candidate.acronym = count >= 2 && capitals == count;
  return candidate;
}

}  // namespace

namespace {

ProseText textWords(std::string_view text, bool keepCapitals) {
  const std::u32string all = decode(text);
  std::vector<Candidate> candidates;
  bool anyLower = false;
  std::size_t k = 0;
  while (k < all.size()) {
    while (k < all.size() && isBreak(static_cast<UChar32>(all[k]))) ++k;
    std::size_t begin = k;
    while (k < all.size() && !isBreak(static_cast<UChar32>(all[k]))) ++k;
    std::size_t end = k;
    while (begin < end && (isWrapping(static_cast<UChar32>(all[begin])) || isApostrophe(static_cast<UChar32>(all[begin])))) ++begin;
    while (end > begin && (isWrapping(static_cast<UChar32>(all[end - 1])) || isApostrophe(static_cast<UChar32>(all[end - 1])))) --end;
    // An option ("-v", "--force") is not prose.
    if (begin == end || all[begin] == U'-') continue;
    bool identifier = false;
    for (std::size_t i = begin; i < end && !identifier; ++i) {
      const auto c = static_cast<UChar32>(all[i]);
      identifier = !(isLetter(c) || isApostrophe(c) || c == U'-' || isGeminationDot(all, i, begin, end));
    }
    if (identifier) continue;
    const std::size_t firstPiece = candidates.size();
    std::size_t start = begin;
    for (std::size_t i = begin; i <= end; ++i) {
      // The model's words are parted at the middle dot too, as it counted them.
      if (i < end && all[i] != U'-' && !(keepCapitals && all[i] == U'\u00B7')) continue;
      if (i > start) {
        Candidate candidate = piece(std::u32string_view(all).substr(start, i - start));
        if (!candidate.word.empty()) {
          anyLower = anyLower || candidate.lower;
          candidates.push_back(std::move(candidate));
        }
      }
      start = i + 1;
    }
    if (candidates.size() - firstPiece > 1) {
      std::u32string whole;
      for (std::size_t c = firstPiece; c < candidates.size(); ++c) {
        whole += (c > firstPiece ? U"-" : U"") + candidates[c].word;
      }
      for (std::size_t c = firstPiece; c < candidates.size(); ++c) candidates[c].compound = whole;
    }
  }
  // Beside lower-case words, an all-capitals word is an acronym or a
  // placeholder (FILE, OPTION); a text all in capitals keeps its words.
  ProseText words;
  words.words.reserve(candidates.size());
  words.compounds.reserve(candidates.size());
  for (Candidate& candidate : candidates) {
    if (anyLower && candidate.acronym && !keepCapitals) continue;
    words.words.push_back(std::move(candidate.word));
    words.compounds.push_back(std::move(candidate.compound));
  }
  return words;
}

}  // namespace

std::vector<std::u32string> proseWords(std::string_view text) { return textWords(text, false).words; }

ProseText proseText(std::string_view text) { return textWords(text, false); }

std::vector<std::u32string> proseAndCapitalWords(std::string_view text) { return textWords(text, true).words; }

}  // namespace lumaglot
