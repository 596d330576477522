// The source language of every text of one batch, chosen in one call: the
// batch's codes normalised, the given source or each text's detected one
// (with the batch's fallback), and the texts grouped by it and by whether
// they stay as they are. The call owns the
// batch's recognizer, availability memo and fallback sample; nothing outlives
// it and nothing is shared with another batch.
#pragma once

#include <asio/awaitable.hpp>
#include <cstddef>
#include <string>
#include <vector>

namespace lumaglot {

// Batch detection reads only the start of a batch.
inline constexpr std::size_t FALLBACK_SAMPLE_TEXTS = 20;

// The texts of one source language that are all translated, or all kept.
struct SourceGroup {
  std::string source;                // the code exactly as chosen
  std::vector<std::size_t> indices;  // positions in the batch, ascending
  // The texts are their own translation: their source is the target
  // language, or they hold no letter of any script ("42", "(5),", "—", "").
  bool unchanged = false;
};

struct BatchSources {
  std::string toCode;                 // the normalised target code
  std::vector<std::string> detected;  // one source code per text, in the batch's order
  std::vector<SourceGroup> groups;    // in the order of their first text
};

// With a given source every text has its normalised code. With "auto" each
// text has the code detection picks, else the batch's fallback (a text
// without a letter has it without being detected): the first
// installed non-target language of the first FALLBACK_SAMPLE_TEXTS texts
// joined by line feeds, else "ko" towards English and "en" otherwise.
// Asks the engine only in auto mode; never fails.
asio::awaitable<BatchSources> detectSources(std::vector<std::string> texts, std::string from, std::string to);

}  // namespace lumaglot
