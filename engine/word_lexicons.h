// Word evidence for the language recognizer: for each installed source
// language, whether a word is one of its words. The engine hands out an
// immutable snapshot; every member may be read from any thread at once,
// without a lock.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace lumaglot {

class WordLexicons {
 public:
  virtual ~WordLexicons() = default;
  // The client codes of the languages ("es", "ca"), one per lexicon.
  virtual const std::vector<std::string>& languages() const = 0;
  // Whether lexicon `index` knows the word, written as in the text (the
  // lexicon also tries a capitalised word in lower case). Apostrophes are
  // U+0027.
  virtual bool knows(std::size_t index, std::u32string_view word) const = 0;
};

}  // namespace lumaglot
