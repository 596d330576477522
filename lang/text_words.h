// The words of a text that say which language it is in: its prose words,
// without the identifiers, options, paths, numbers and acronyms that UI texts
// carry in any language ("--force", "close-on-exec", "F_SETFD", "/etc/passwd",
// "POSIX" beside lower-case words). Pure.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace lumaglot {

// In text order. A word is letters (with their combining marks), and may hold
// apostrophes between letters ("l'arxiu", "don't"), written as U+0027, and
// Catalan's middle dot between two l's ("sol·licitud"); a
// hyphen separates words ("estrae-lo"). Invalid UTF-8 ends no word early: a
// bad byte is not a letter.
std::vector<std::u32string> proseWords(std::string_view text);
// The prose words, and for each the hyphenated whole it is a part of, as
// the text writes it ("suprimi-los" for "suprimi" and "los": an analyser
// lists the verb with its clitic so); empty for a word that stands alone.
struct ProseText {
  std::vector<std::u32string> words;
  std::vector<std::u32string> compounds;  // one per word
};
ProseText proseText(std::string_view text);
// The same words with the all-capitals ones kept: a placeholder (FICHEIRO,
// ARQUIVO) is written in its language too, though no lexicon lists it so.
// A word with Catalan's middle dot comes in its two parts ("sol", "licitud"),
// as the language model counts words.
std::vector<std::u32string> proseAndCapitalWords(std::string_view text);

}  // namespace lumaglot
