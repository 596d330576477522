// Word and letter statistics per language for the recognizer: how often each
// language's catalogue text (gettext catalogues of Debian packages, none of
// those bench/detect measures; scripts/make-language-model.py) uses a word,
// and each letter 1- to 4-gram of its words. The data is compiled into the
// binary; currentLanguageModel() decodes it into a table on first need and
// drops the table after LANGUAGE_MODEL_IDLE_TIME without use, and the data's
// pages are given back as soon as the table is made, so an idle server holds
// none of it. A model is immutable: any number of threads read it at once,
// without a lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace lumaglot {

class LanguageModel {
 public:
  // Throws std::runtime_error when the bytes are not a model.
  explicit LanguageModel(std::span<const std::uint8_t> data);
  LanguageModel(const LanguageModel&) = delete;
  LanguageModel& operator=(const LanguageModel&) = delete;
  ~LanguageModel();

  // Client codes ("es", "gl"), in the order of the likelihoods below.
  const std::vector<std::string>& languages() const { return codes; }

  // The natural logarithm of the words' probability in each language, the
  // words' own frequencies and their letter n-grams' apart. Words as
  // proseWords gives them, in any case. A word or n-gram that no language's
  // text used often enough counts for none.
  struct Likelihoods {
    std::vector<double> words;
    std::vector<double> letters;
  };
  Likelihoods likelihoods(const std::vector<std::u32string>& words) const;
  // The natural logarithm of the word's own probability in each language,
  // in the order of languages(); empty when no language's text used the
  // word often enough.
  std::vector<double> wordLikelihoods(const std::u32string& word) const;

 private:
  std::uint32_t slotHash(std::size_t slot) const;
  void add(std::uint32_t hash, std::uint32_t* sums) const;
  // The feature's row of per-language values, or null.
  const std::uint8_t* row(std::uint32_t hash) const;

  std::vector<std::string> codes;
  // Open addressing by hash over a power of two of slots of stride bytes
  // each: the feature's hash (0 in an empty slot), then per language
  // -4 ln p, rounded.
  std::vector<std::uint8_t> slots;
  std::size_t stride = 0;
  std::size_t mask = 0;
};

inline constexpr std::chrono::seconds LANGUAGE_MODEL_IDLE_TIME{60};

// The model compiled into the binary, loaded on first need and released
// after idleTime without a call. Thread-safe; once loaded, current() is an
// atomic load. The idle timer runs on the task pool.
class LanguageModelCache {
 public:
  explicit LanguageModelCache(std::chrono::milliseconds idleTime = LANGUAGE_MODEL_IDLE_TIME);
  LanguageModelCache(const LanguageModelCache&) = delete;
  LanguageModelCache& operator=(const LanguageModelCache&) = delete;
  ~LanguageModelCache();

  // Null if the compiled-in data cannot be read.
  std::shared_ptr<const LanguageModel> current();
  // Drops the model now; the next current() loads it again.
  void release();
  bool loaded() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared;
};

// The process's cache, which the product's recognizers read.
LanguageModelCache& languageModelCache();

}  // namespace lumaglot
