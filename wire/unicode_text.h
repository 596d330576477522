// Unicode helpers shared by the HTTP parser and the language codes: UTF-8
// validation, full case mapping and trimming. Pure functions on UTF-8 text.
#pragma once

#include <string>
#include <string_view>

namespace lumaglot {

bool isValidUTF8(std::string_view bytes);

// Full Unicode case mapping (so "ß" upper-cases to "SS"). Input must be valid
// UTF-8.
std::string toUpperUnicode(std::string_view text);
std::string toLowerUnicode(std::string_view text);

// Which characters trimming removes from both ends.
enum class TrimSet {
  spaceSeparatorsAndTab,       // Zs plus U+0009 (header names and values)
  separatorsAndLineBreaks,     // Z* plus U+0009..U+000D and U+0085 (origins)
  whitespaceAndNewlines,       // Unicode White_Space (language codes)
};
std::string trimUnicode(std::string_view text, TrimSet set);

}  // namespace lumaglot
