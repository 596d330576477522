#include "lang/language_model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace lumaglot {
namespace {

// The file's form, written by hand: "LGLM", version, languages, features
// (each a hash and one byte per language).
struct ModelBytes {
  std::vector<std::uint8_t> bytes;
  void u32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
};

std::uint32_t fnv(std::u32string_view text) {
  std::uint32_t h = 2166136261U;
  for (const char32_t c : text) h = (h ^ static_cast<std::uint32_t>(c)) * 16777619U;
  return h;
}

std::vector<std::uint8_t> twoLanguageModel(std::uint32_t version = 1) {
  ModelBytes m;
  m.bytes = {'L', 'G', 'L', 'M'};
  m.u32(version);
  m.u32(2);
  for (const char* code : {"es", "gl"}) {
    const std::string padded = std::string(code).append(4 - std::string(code).size(), '\0');
    m.bytes.insert(m.bytes.end(), padded.begin(), padded.end());
  }
  // The word "non" (rare in Spanish, common in Galician) and the letters
  // "n" and "^n" ("^" marks a word's start).
  const std::vector<std::pair<std::u32string, std::array<std::uint8_t, 2>>> features = {
      {U"\x01non", {40, 8}}, {U"n", {12, 10}}, {U"^n", {20, 16}}};
  m.u32(static_cast<std::uint32_t>(features.size()));
  for (const auto& [text, values] : features) {
    m.u32(fnv(text));
    m.bytes.insert(m.bytes.end(), values.begin(), values.end());
  }
  return m.bytes;
}

TEST(LanguageModel, SumsTheWordsAndTheirLettersPerLanguage) {
  const std::vector<std::uint8_t> bytes = twoLanguageModel();
  const LanguageModel model(bytes);
  EXPECT_EQ(model.languages(), (std::vector<std::string>{"es", "gl"}));
  // "Non": the word once (in lower case), "n" twice, "^n" once; "o", "no",
  // "on", "n$" and the rest are not in the model and count for none.
  const LanguageModel::Likelihoods l = model.likelihoods({U"Non"});
  EXPECT_DOUBLE_EQ(l.words[0], -40 / 4.0);
  EXPECT_DOUBLE_EQ(l.words[1], -8 / 4.0);
  EXPECT_DOUBLE_EQ(l.letters[0], -(2 * 12 + 20) / 4.0);
  EXPECT_DOUBLE_EQ(l.letters[1], -(2 * 10 + 16) / 4.0);
  // Words add up; an unknown word adds nothing to either language.
  const LanguageModel::Likelihoods twice = model.likelihoods({U"non", U"xyz", U"non"});
  EXPECT_DOUBLE_EQ(twice.words[1], 2 * l.words[1]);
  EXPECT_DOUBLE_EQ(model.likelihoods({U"xyz"}).words[0], 0.0);
}

TEST(LanguageModel, GivesAWordsOwnLikelihoodInAnyCase) {
  const std::vector<std::uint8_t> bytes = twoLanguageModel();
  const LanguageModel model(bytes);
  EXPECT_EQ(model.wordLikelihoods(U"NON"), (std::vector<double>{-40 / 4.0, -8 / 4.0}));
  // A letter is no word, and a word the model lacks has no likelihood.
  EXPECT_TRUE(model.wordLikelihoods(U"n").empty());
  EXPECT_TRUE(model.wordLikelihoods(U"xyz").empty());
}

TEST(LanguageModel, RejectsBytesThatAreNotAModel) {
  std::vector<std::uint8_t> truncated = twoLanguageModel();
  truncated.resize(truncated.size() - 3);
  std::vector<std::uint8_t> noLanguages = twoLanguageModel();
  noLanguages[8] = 0;
  const std::vector<std::vector<std::uint8_t>> cases = {
      {}, {'L', 'G', 'L'}, {'X', 'G', 'L', 'M', 1, 0, 0, 0, 1, 0, 0, 0}, twoLanguageModel(2), truncated, noLanguages};
  for (const std::vector<std::uint8_t>& bytes : cases) {
    EXPECT_THROW(LanguageModel model(bytes), std::runtime_error) << bytes.size() << " bytes";
  }
}

// The compiled-in model, made from other catalogues than bench/detect's:
// the words a language writes most weigh for it.
TEST(LanguageModel, CompiledInModelTellsNeighbouringLanguagesApart) {
  LanguageModelCache cache;
  const std::shared_ptr<const LanguageModel> model = cache.current();
  ASSERT_NE(model, nullptr);
  const std::vector<std::string>& codes = model->languages();
  for (const char* code : {"en", "es", "ca", "fr", "pt", "it", "gl", "ro", "de", "nl", "eu"}) {
    EXPECT_NE(std::find(codes.begin(), codes.end(), code), codes.end()) << code;
  }
  struct Row {
    std::vector<std::u32string> words;
    std::string language;
  };
  for (const Row& row : {Row{{U"Ficheiro", U"non", U"atopado"}, "gl"}, Row{{U"Arquivo", U"não", U"encontrado"}, "pt"},
                         Row{{U"Archivo", U"no", U"encontrado"}, "es"}, Row{{U"Fitxer", U"no", U"trobat"}, "ca"},
                         Row{{U"Datei", U"nicht", U"gefunden"}, "de"}}) {
    const LanguageModel::Likelihoods l = model->likelihoods(row.words);
    std::vector<double> total(codes.size());
    for (std::size_t i = 0; i < codes.size(); ++i) total[i] = l.words[i] + 0.1 * l.letters[i];
    const auto best = std::max_element(total.begin(), total.end()) - total.begin();
    EXPECT_EQ(codes[static_cast<std::size_t>(best)], row.language);
  }
}

TEST(LanguageModelCache, IdleModelIsReleasedAndLoadedAgainOnNeed) {
  // Wide margins: a loaded machine may oversleep by hundreds of milliseconds.
  LanguageModelCache cache(std::chrono::milliseconds(2000));
  EXPECT_FALSE(cache.loaded());
  std::weak_ptr<const LanguageModel> loaded = cache.current();
  ASSERT_FALSE(loaded.expired());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_EQ(cache.current(), loaded.lock());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!loaded.expired() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(loaded.expired()) << "the idle cache still holds its model";
  EXPECT_FALSE(cache.loaded());
  // The data's pages were given back after the first load: decoding again
  // reads them anew.
  const std::shared_ptr<const LanguageModel> again = cache.current();
  ASSERT_NE(again, nullptr);
  EXPECT_FALSE(again->languages().empty());

  cache.release();
  EXPECT_FALSE(cache.loaded());
  const std::weak_ptr<const LanguageModel> before = again;
  EXPECT_NE(cache.current(), before.lock());
}

}  // namespace
}  // namespace lumaglot
