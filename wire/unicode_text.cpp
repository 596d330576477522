/*
 * Checks, repairs and reshapes UTF-8 text, and tells what kinds of character it holds. Validation,
 * repair, letter search and trimming walk the bytes through one decoder, which moves the index
 * itself and marks an ill-formed byte with a value that is no character. Case mapping, composition
 * and splitting into characters instead convert to ICU's UTF-16 strings and back. No state
 * outlives a call, and a failing ICU service is reported as std::runtime_error.
 */
#include "wire/unicode_text.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utypes.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>

namespace lumaglot {
namespace {

// Lies above U+10FFFF, so no decoded character can equal it.
constexpr char32_t INVALID = 0xFFFFFFFF;

// One code point starting at bytes[i]; advances i past it, or by one byte and
// returns INVALID when the sequence there is ill-formed.
char32_t decodeNext(std::string_view bytes, std::size_t& i) {
  const auto byteAt = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  const unsigned char lead = byteAt(i);
  if (lead < 0x80) {
    ++i;
    return lead;
  }
  std::size_t length = 0;
  char32_t value = 0;
  char32_t minimum = 0;
  // C0 and C1 could only start overlong forms and F5 to FF only values past U+10FFFF, so they fall
  // through to the ill-formed case, as a stray trail byte does.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, value = lead & 0x1F, minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, value = lead & 0x0F, minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, value = lead & 0x07, minimum = 0x10000;
  } else {
    ++i;
    return INVALID;
  }
  // Checked before any trail byte is read, so a sequence cut off by the end of the text is never
  // read past it.
  if (bytes.size() - i < length) {
    ++i;
    return INVALID;
  }
  for (std::size_t k = 1; k < length; ++k) {
    const unsigned char trail = byteAt(i + k);
    if ((trail & 0xC0) != 0x80) {
      ++i;
      return INVALID;
    }
    // Each trail byte adds six bits: E2 82 AC goes from 0x2 over 0x82 to 0x20AC.
    value = (value << 6) | (trail & 0x3F);
  }
  // The lead byte alone can't rule these out: E0 80 80 gives 0, below its minimum 0x800; ED A0 80
  // gives the surrogate D800; F4 90 80 80 gives 0x110000.
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    ++i;
    return INVALID;
  }
  i += length;
  return value;
}

bool inTrimSet(char32_t c, TrimSet set) {
  const auto codePoint = static_cast<UChar32>(c);
  switch (set) {
    case TrimSet::spaceSeparatorsAndTab:
      return c == 0x09 || u_charType(codePoint) == U_SPACE_SEPARATOR;
    case TrimSet::separatorsAndLineBreaks: {
      // These are control characters by category, so the separator test below would miss them.
      if ((c >= 0x09 && c <= 0x0D) || c == 0x85) return true;
      const auto type = u_charType(codePoint);
      return type == U_SPACE_SEPARATOR || type == U_LINE_SEPARATOR ||
             type == U_PARAGRAPH_SEPARATOR;
    }
    case TrimSet::whitespaceAndNewlines:
      return u_hasBinaryProperty(codePoint, UCHAR_WHITE_SPACE) != 0;
  }
  return false;
}

icu::UnicodeString fromUTF8(std::string_view text) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

std::string toUTF8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

}  // namespace

bool isValidUTF8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (decodeNext(bytes, i) == INVALID) return false;
  }
  return true;
}

// The decoder steps one byte past a fault, so each byte of a broken sequence gets its own U+FFFD:
// a text ending in E2 82 ends in two. The result can thus be longer than the input.
std::string repairUTF8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::size_t start = i;
    if (decodeNext(bytes, i) == INVALID) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(bytes.substr(start, i - start));
    }
  }
  return out;
}

std::string oneLine(std::string_view text, std::size_t maxBytes) {
  const std::string repaired = repairUTF8(text);
  std::string out;
  out.reserve(repaired.size());
  for (std::size_t i = 0; i < repaired.size(); ++i) {
    const auto byte = static_cast<unsigned char>(repaired[i]);
    // In valid UTF-8 these byte patterns only ever start a character.
    const bool c1Control = byte == 0xC2 && i + 1 < repaired.size() &&
                           static_cast<unsigned char>(repaired[i + 1]) <= 0x9F;
    // U+2028 and U+2029 are E2 80 A8 and E2 80 A9; the step of 2 below, with the loop's own,
    // passes all three bytes.
    const bool lineSeparator = byte == 0xE2 && repaired.compare(i, 2, "\xE2\x80") == 0 &&
                               i + 2 < repaired.size() &&
                               (repaired[i + 2] == '\xA8' || repaired[i + 2] == '\xA9');
    if (byte < 0x20 || byte == 0x7F) {
      out += ' ';
    } else if (c1Control) {
      out += ' ';
      i += 1;
    } else if (lineSeparator) {
      out += ' ';
      i += 2;
    } else {
      out += repaired[i];
    }
    // The second condition leaves a text that just fits uncut. The mark's three bytes come on top
    // of maxBytes.
    if (out.size() >= maxBytes && i + 1 < repaired.size()) {
      // Cut before a continuation byte never lands inside a character.
      while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xC0) == 0x80) out.pop_back();
      // With its trail bytes gone the lead byte must go too, so a multi-byte character at the cut
      // is dropped even if it was complete. An ASCII character there stays.
      if (!out.empty() && static_cast<unsigned char>(out.back()) >= 0xC0) out.pop_back();
      out += "…";
      break;
    }
  }
  return out;
}

// The root locale keeps the result independent of the machine's language settings, such as the
// Turkish dotted i.
std::string toUpperUnicode(std::string_view text) {
  return toUTF8(fromUTF8(text).toUpper(icu::Locale::getRoot()));
}

std::string toLowerUnicode(std::string_view text) {
  return toUTF8(fromUTF8(text).toLower(icu::Locale::getRoot()));
}

std::string normalizeNFC(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  // ICU owns this shared instance; it must not be deleted.
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) throw std::runtime_error("Unicode normalisation data are not available");
  const icu::UnicodeString normalized = nfc->normalize(fromUTF8(text), status);
  if (U_FAILURE(status)) throw std::runtime_error("Unicode normalisation failed");
  return toUTF8(normalized);
}

std::vector<std::string> splitCharacters(std::string_view text) {
  // Plain ASCII, the usual case for codes, needs no break rules but CR LF.
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::vector<std::string> out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
      // CR LF counts as one character, so "a\r\nb" gives three entries.
      const bool crlf = text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n';
      out.emplace_back(text.substr(i, crlf ? 2 : 1));
      if (crlf) ++i;
    }
    return out;
  }
  const icu::UnicodeString unicode = fromUTF8(text);
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> characters(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status)) throw std::runtime_error("Unicode character boundaries are not available");
  // The iterator refers to this string while it runs, so the string must stay alive and unchanged
  // until the loop ends.
  characters->setText(unicode);
  std::vector<std::string> out;
  int32_t start = characters->first();
  for (int32_t end = characters->next(); end != icu::BreakIterator::DONE; end = characters->next()) {
    // Boundaries are UTF-16 offsets, not byte positions. The substring only borrows the string's
    // storage, and toUTF8 copies it out at once.
    out.push_back(toUTF8(unicode.tempSubStringBetween(start, end)));
    start = end;
  }
  return out;
}

namespace {

// Stops at the first match. The loop has no step of its own because decodeNext always advances.
template <typename Predicate>
bool containsAny(std::string_view text, Predicate matches) {
  for (std::size_t i = 0; i < text.size();) {
    const char32_t c = decodeNext(text, i);
    if (c != INVALID && matches(static_cast<UChar32>(c))) return true;
  }
  return false;
}

}  // namespace

bool containsLetter(std::string_view text) {
  return containsAny(text, [](UChar32 c) { return u_isalpha(c) != 0; });
}

bool containsLetterOrDigit(std::string_view text) {
  return containsAny(text, [](UChar32 c) { return u_isalnum(c) != 0; });
}

std::string trimUnicode(std::string_view text, TrimSet set) {
  // Decode forward once: ill-formed bytes end the trim from either side.
  std::size_t begin = text.size();
  std::size_t end = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t start = i;
    const char32_t c = decodeNext(text, i);
    if (c == INVALID || !inTrimSet(c, set)) {
      // text.size() stands for "nothing kept yet", since no character starts there. The end moves
      // on with each kept character, so inner blanks survive: "  a b " gives begin 2 and end 5,
      // hence "a b".
      if (begin == text.size()) begin = start;
      end = i;
    }
  }
  // Holds when the text is empty or wholly trimmed: end is then still 0.
  if (begin >= end) return {};
  return std::string(text.substr(begin, end - begin));
}

}  // namespace lumaglot
