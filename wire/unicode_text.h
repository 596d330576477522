// Unicode helpers shared by the HTTP parser, the language codes and the JSON
// payloads: UTF-8 validation and repair, full case mapping, canonical
// composition, trimming and what kinds of character a text holds. Pure
// functions on UTF-8 text: any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace lumaglot {

// Well-formed UTF-8 only: no overlong forms, no surrogates, nothing past
// U+10FFFF.
bool isValidUTF8(std::string_view bytes);

// Every ill-formed sequence becomes U+FFFD; valid text comes back unchanged.
std::string repairUTF8(std::string_view bytes);

// One line of valid UTF-8, for error descriptions that quote outside bytes:
// ill-formed bytes become U+FFFD, control characters and line or paragraph
// separators become spaces, and a text longer than maxBytes is cut at a
// character boundary and ends in "…". The result can itself be written as JSON
// in an error reply.
std::string oneLine(std::string_view text, std::size_t maxBytes = std::string_view::npos);

// Full Unicode case mapping with the root locale (so "ß" upper-cases to
// "SS"). Input must be valid UTF-8; ill-formed bytes come out as U+FFFD.
std::string toUpperUnicode(std::string_view text);
std::string toLowerUnicode(std::string_view text);

// Canonical composition (NFC): canonically equivalent texts become the same
// bytes. Input must be valid UTF-8; ill-formed bytes come out as U+FFFD.
std::string normalizeNFC(std::string_view text);

// The user-perceived characters (extended grapheme clusters) in order, so a
// letter and the combining marks on it stay together. Input must be valid
// UTF-8; ill-formed bytes come out as U+FFFD.
std::vector<std::string> splitCharacters(std::string_view text);

// Whether the text holds a letter of any script (general category L), or a
// letter or digit (ICU's alphanumerics: "¶" and "—" are neither). Ill-formed
// bytes count as neither.
bool containsLetter(std::string_view text);
bool containsLetterOrDigit(std::string_view text);

// Which characters trimming removes from both ends.
enum class TrimSet {
  spaceSeparatorsAndTab,       // Zs plus U+0009 (header names and values)
  separatorsAndLineBreaks,     // Z* plus U+0009..U+000D and U+0085 (origins)
  whitespaceAndNewlines,       // Unicode White_Space (language codes)
};
// Trimming stops at an ill-formed byte: it is never removed.
std::string trimUnicode(std::string_view text, TrimSet set);

}  // namespace lumaglot
