#include "lang/language_recognizer.h"

#include <gtest/gtest.h>

namespace lumaglot {
namespace {

struct ClearText {
  const char* name;
  std::string text;
  std::string code;
  friend void PrintTo(const ClearText& row, std::ostream* out) { *out << row.name; }
};

class CLD2RecognizerFinds : public testing::TestWithParam<ClearText> {};

TEST_P(CLD2RecognizerFinds, TheLanguageFirstWithAProbability) {
  std::unique_ptr<LanguageRecognizer> recognizer = makeLanguageRecognizer();
  recognizer->reset();
  recognizer->processString(GetParam().text);
  const std::vector<LanguageHypothesis> hypotheses = recognizer->languageHypotheses(5);
  ASSERT_FALSE(hypotheses.empty());
  EXPECT_EQ(hypotheses.front().code, GetParam().code);
  double total = 0.0;
  for (const LanguageHypothesis& hypothesis : hypotheses) {
    EXPECT_GT(hypothesis.probability, 0.0);
    EXPECT_LE(hypothesis.probability, 1.0);
    total += hypothesis.probability;
  }
  EXPECT_LE(total, 1.0 + 1e-9);
  EXPECT_GT(hypotheses.front().probability, 0.5);
  EXPECT_LE(hypotheses.size(), 3u);
}

INSTANTIATE_TEST_SUITE_P(
    Languages, CLD2RecognizerFinds,
    testing::Values(
        ClearText{"English", "The quick brown fox jumps over the lazy dog and runs away into the forest.", "en"},
        ClearText{"Spanish", "El perro corre rápidamente por el parque mientras los niños juegan.", "es"},
        ClearText{"Korean", "안녕하세요, 오늘 날씨가 정말 좋네요. 산책하러 갈까요?", "ko"},
        ClearText{"Japanese", "今日はとても良い天気ですね。散歩に行きましょうか。", "ja"},
        ClearText{"SimplifiedChineseIsZhHans", "今天天气很好，我们去公园散步吧。我很喜欢这个城市。", "zh-Hans"},
        ClearText{"TraditionalChineseStaysZhHant", "今天天氣很好，我們去公園散步吧。我很喜歡這個城市。", "zh-Hant"},
        ClearText{"HebrewIsHeNotIw", "שלום לכולם, מה שלומכם היום? אני שמח לראות אתכם.", "he"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CLD2Recognizer, TooShortATextIsUndeterminedOnly) {
  std::unique_ptr<LanguageRecognizer> recognizer = makeLanguageRecognizer();
  for (const std::string text : {"ok", "", "12345", "\xff\xfe not UTF-8 \xc3"}) {
    recognizer->reset();
    recognizer->processString(text);
    const std::vector<LanguageHypothesis> hypotheses = recognizer->languageHypotheses(5);
    ASSERT_EQ(hypotheses.size(), 1u) << text;
    EXPECT_EQ(hypotheses.front().code, "und") << text;
  }
}

TEST(CLD2Recognizer, MixedTextGivesSeveralLanguagesMostLikelyFirst) {
  std::unique_ptr<LanguageRecognizer> recognizer = makeLanguageRecognizer();
  recognizer->processString(
      "Der schnelle braune Fuchs springt über den faulen Hund und läuft in den dunklen Wald hinein, "
      "wo er sich versteckt und wartet. Der Jäger sucht ihn den ganzen Tag. "
      "Le renard brun saute par-dessus le chien paresseux et court dans la forêt sombre où il se cache "
      "et attend patiemment.");
  const std::vector<LanguageHypothesis> hypotheses = recognizer->languageHypotheses(5);
  ASSERT_GE(hypotheses.size(), 2u);
  EXPECT_EQ(hypotheses[0].code, "de");
  EXPECT_EQ(hypotheses[1].code, "fr");
  EXPECT_GE(hypotheses[0].probability, hypotheses[1].probability);
  EXPECT_EQ(recognizer->languageHypotheses(1).size(), 1u);
  EXPECT_TRUE(recognizer->languageHypotheses(0).empty());
}

TEST(CLD2Recognizer, ResetForgetsThePreviousText) {
  std::unique_ptr<LanguageRecognizer> recognizer = makeLanguageRecognizer();
  recognizer->processString("El perro corre rápidamente por el parque mientras los niños juegan.");
  recognizer->reset();
  EXPECT_TRUE(recognizer->languageHypotheses(5).empty());
  recognizer->processString("The quick brown fox jumps over the lazy dog and runs away into the forest.");
  EXPECT_EQ(recognizer->languageHypotheses(5).front().code, "en");
}

class ScriptedRecognizer : public LanguageRecognizer {
 public:
  void reset() override {}
  void processString(const std::string&) override {}
  std::vector<LanguageHypothesis> languageHypotheses(int) override { return {{.code = "xx", .probability = 1.0}}; }
};

TEST(MakeLanguageRecognizer, UsesAnInstalledFactoryUntilItIsRemoved) {
  installLanguageRecognizerFactory([] { return std::make_unique<ScriptedRecognizer>(); });
  EXPECT_EQ(makeLanguageRecognizer()->languageHypotheses(5).front().code, "xx");
  installLanguageRecognizerFactory(nullptr);
  std::unique_ptr<LanguageRecognizer> recognizer = makeLanguageRecognizer();
  recognizer->processString("The quick brown fox jumps over the lazy dog and runs away into the forest.");
  EXPECT_EQ(recognizer->languageHypotheses(5).front().code, "en");
}

}  // namespace
}  // namespace lumaglot
