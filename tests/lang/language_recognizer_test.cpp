#include "lang/language_recognizer.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "lang/language_detection.h"
#include "tests/support/scripted_engine.h"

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

// Lexicons as an engine hands them out: word lists of five installed
// languages, with the false friends that make short texts hard.
std::shared_ptr<const WordLexicons> installedLexicons() {
  return std::make_shared<const WordListLexicons>(std::vector<std::pair<std::string, std::vector<std::string>>>{
      {"ca", {"fitxer", "no", "trobat", "obre", "l'", "arxiu", "eliminar", "ajuda", "el", "perro", "corre",
              "rápidamente", "por", "parque", "mientras", "los", "niños", "juegan"}},
      {"en", {"force", "final", "no", "escape", "file"}},
      {"es", {"archivo", "no", "encontrado", "eliminar", "sobrescribe", "el", "atención", "una", "barra",
              "invertida", "sin", "escape", "al", "final", "de", "la", "cadena", "es", "transportable", "the",
              "quick", "brown", "fox", "jumps", "over", "lazy", "dog", "and", "runs", "away", "into", "forest",
              "while", "hunter", "waits"}},
      {"gl", {"eliminar", "non", "arquivo", "amosa-los"}},
      {"pt", {"eliminar", "ajuda", "datei", "no"}},
  });
}

struct ShortText {
  const char* name;
  std::string text;
  std::string first;
  bool confident;                    // the first at least TARGET_LANGUAGE_THRESHOLD likely
  std::vector<std::string> absent;  // languages that must not be listed
  friend void PrintTo(const ShortText& row, std::ostream* out) { *out << row.name; }
};

class RecognizerWithLexicons : public testing::TestWithParam<ShortText> {
 protected:
  void SetUp() override { ScriptedEngine::install()->setWordLexicons(installedLexicons()); }
  RestoreProductEngines restore;
};

void expectFirst(const ShortText& row, LanguageRecognizer& recognizer) {
  const std::vector<LanguageHypothesis> hypotheses = detectHypotheses(row.text, recognizer);
  ASSERT_FALSE(hypotheses.empty());
  EXPECT_EQ(hypotheses.front().code, row.first);
  EXPECT_EQ(hypotheses.front().probability >= TARGET_LANGUAGE_THRESHOLD, row.confident)
      << hypotheses.front().probability;
  double total = 0.0;
  for (const LanguageHypothesis& h : hypotheses) {
    EXPECT_GT(h.probability, 0.0) << h.code;
    total += h.probability;
    EXPECT_EQ(std::count(row.absent.begin(), row.absent.end(), h.code), 0) << h.code << " is listed";
  }
  EXPECT_LE(total, 1.0 + 1e-9);
}

TEST_P(RecognizerWithLexicons, PutsTheLanguageFirst) {
  // As a batch makes it: the installed engine's lexicons and the language model.
  expectFirst(GetParam(), *makeLanguageRecognizer());
}

INSTANTIATE_TEST_SUITE_P(
    ShortTexts, RecognizerWithLexicons,
    testing::Values(
        ShortText{"SpanishHeading", "Archivo no encontrado", "es", true, {"pt", "ca", "en"}},
        ShortText{"ElisionIsKnownByItsParts", "Obre l'arxiu", "ca", true, {}},
        ShortText{"OptionsAreNotWords", "--force sobrescribe el archivo", "es", true, {"en"}},
        // CLD2 is sure of German; one word that Portuguese knows does not
        // make it Portuguese with unknown words.
        ShortText{"LanguageWithoutLexiconWinsOnCLD2", "Datei speichern", "de", true, {"pt"}},
        // Fourteen words that CLD2 calls English, reliably but with a low score.
        ShortText{"UnsureCLD2IsOverruled",
                  "atención: una barra invertida sin escape al final de la cadena no es transportable", "es", true,
                  {}},
        ShortText{"SureCLD2KeepsItsAnswer",
                  "The quick brown fox jumps over the lazy dog and runs away into the forest while the hunter waits",
                  "en", true, {"es"}},
        ShortText{"LongTextIsCLD2s",
                  [] {
                    std::string text;
                    for (int i = 0; i < 10; ++i) text += "El perro corre rápidamente por el parque mientras los niños juegan. ";
                    return text;
                  }(),
                  "es", true, {"ca"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Without the language model's evidence, lexicons that know the same words
// leave a tie, and the more written language wins it; a word that only the
// less written language knows still decides.
using RecognizerWithLexiconsAlone = RecognizerWithLexicons;

TEST_P(RecognizerWithLexiconsAlone, SettlesATie) {
  expectFirst(GetParam(), *makeLanguageRecognizer(installedLexicons()));
}

INSTANTIATE_TEST_SUITE_P(
    Ties, RecognizerWithLexiconsAlone,
    testing::Values(
        // Four lexicons know the word and CLD2 guesses English, which none
        // does: Spanish is written by more people than the other three,
        // though not so many more than Portuguese as to be sure.
        ShortText{"TieGoesToTheMoreWidelyWritten", "Eliminar", "es", false, {"en"}},
        // Catalan and Portuguese know it; Portuguese is written more, and
        // CLD2 guesses it too.
        ShortText{"TieBetweenTwoGoesToTheMoreWritten", "Ajuda", "pt", true, {}},
        // Spanish knows one of the words, Galician both: far more people
        // write Spanish, yet the word only Galician knows wins.
        ShortText{"WordOnlyTheLessWrittenKnowsWins", "Eliminar arquivo", "gl", true, {}},
        ShortText{"SameWithTheWordsTheOtherWayRound", "Arquivo eliminar", "gl", true, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LanguageWriters, FollowTheSurveyAndGiveAnUnlistedLanguageTheLeast) {
  EXPECT_GT(languageWriters("en"), languageWriters("es"));
  EXPECT_GT(languageWriters("es"), languageWriters("pt"));
  EXPECT_GT(languageWriters("pt"), languageWriters("ca"));
  EXPECT_GT(languageWriters("ca"), languageWriters("gl"));
  EXPECT_GT(languageWriters("gl"), 0.0);
  EXPECT_EQ(languageWriters("xx"), languageWriters("oc"));
}

TEST(LexiconReadsAll, EveryProseWordAsTheRecognizerReadsIt) {
  const std::shared_ptr<const WordLexicons> lexicons = installedLexicons();
  EXPECT_TRUE(lexiconReadsAll(*lexicons, "ca", "Obre l'arxiu"));  // the elision by its parts
  EXPECT_TRUE(lexiconReadsAll(*lexicons, "es", "--force sobrescribe el archivo"));
  EXPECT_FALSE(lexiconReadsAll(*lexicons, "es", "Eliminar arquivo"));
  EXPECT_TRUE(lexiconReadsAll(*lexicons, "gl", "Eliminar arquivo"));
  EXPECT_FALSE(lexiconReadsAll(*lexicons, "de", "Eliminar"));  // no such lexicon
  // Words that no lexicon knows, and names, are every language's alike.
  EXPECT_TRUE(lexiconReadsAll(*lexicons, "es", "Eliminar stdout"));
  EXPECT_TRUE(lexiconReadsAll(*lexicons, "gl", "Eliminar arquivo Zanetti"));
  EXPECT_FALSE(lexiconReadsAll(*lexicons, "es", "Eliminar arquivo Zanetti"));
  // A word within a hyphenated whole that the lexicon lists ("los", which
  // Catalan's knows alone).
  EXPECT_TRUE(lexiconReadsAll(*lexicons, "gl", "Amosa-los"));
  EXPECT_FALSE(lexiconReadsAll(*lexicons, "es", "Amosa-los"));
}

// Neighbouring languages whose lexicons all know every word of these texts
// (as Apertium's Galician, Portuguese and Spanish analysers know many of each
// other's words): the language model's word and letter statistics decide.
// German has no lexicon.
std::shared_ptr<const WordLexicons> neighbourLexicons() {
  const std::vector<std::string> all = {
      "ficheiro", "non", "atopado", "arquivo", "não", "encontrado", "archivo", "no", "se", "pode", "abrir", "o",
      "puede", "el", "foi", "possível", "die", "datei", "konnte", "nicht", "geöffnet", "werden", "a", "configuración",
      "da", "rede", "de", "la", "red", "configuração", "do", "sistema", "eliminar", "mostra", "nome", "cada",
      "e", "número", "bytes", "na", "saída", "padrão"};
  return std::make_shared<const WordListLexicons>(std::vector<std::pair<std::string, std::vector<std::string>>>{
      {"es", all}, {"gl", all}, {"pt", all}});
}

class RecognizerWithModel : public testing::TestWithParam<ShortText> {
 protected:
  void SetUp() override { ScriptedEngine::install()->setWordLexicons(neighbourLexicons()); }
  RestoreProductEngines restore;
};

TEST_P(RecognizerWithModel, PutsTheLanguageFirst) { expectFirst(GetParam(), *makeLanguageRecognizer()); }

TEST_P(RecognizerWithModel, ExplicitModelIsTheCompiledInOne) {
  std::unique_ptr<LanguageRecognizer> recognizer =
      makeLanguageRecognizer(neighbourLexicons(), languageModelCache().current());
  expectFirst(GetParam(), *recognizer);
}

INSTANTIATE_TEST_SUITE_P(
    Neighbours, RecognizerWithModel,
    testing::Values(
        ShortText{"GalicianHeading", "Ficheiro non atopado", "gl", true, {"en"}},
        ShortText{"PortugueseHeading", "Arquivo não encontrado", "pt", true, {"en"}},
        ShortText{"SpanishHeading", "Archivo no encontrado", "es", true, {"en"}},
        ShortText{"GalicianSentence", "Non se pode abrir o ficheiro", "gl", true, {"es"}},
        ShortText{"PortugueseSentence", "Não foi possível abrir o arquivo", "pt", true, {"es"}},
        ShortText{"SpanishSentence", "No se puede abrir el archivo", "es", true, {"pt"}},
        ShortText{"GalicianSetting", "Configuración da rede", "gl", true, {}},
        ShortText{"SpanishSetting", "Configuración de la red", "es", true, {"pt"}},
        // Fifteen words that CLD2 calls Galician, reliably but not surely.
        ShortText{"PortugueseSentenceCLD2CallsGalician",
                  "Mostra o nome de cada ficheiro e o número de bytes do ficheiro na saída padrão.", "pt", true, {}},
        // Every word is known to three installed lexicons, yet CLD2 and the
        // model agree on German.
        ShortText{"GermanStaysGerman", "Die Datei konnte nicht geöffnet werden", "de", true, {"es", "gl", "pt"}},
        ShortText{"GermanHeadingStaysGerman", "Datei nicht gefunden", "de", true, {"es", "gl", "pt"}},
        // No lexicon knows these words: the model's likeliest language wins.
        ShortText{"UnknownGalicianWords", "Contrasinal incorrecto", "gl", true, {}},
        ShortText{"UnknownPortugueseWords", "Ligação recusada", "pt", true, {}},
        ShortText{"UnknownGermanWordsStayGerman", "Verbindung abgelehnt", "de", true, {"es", "gl", "pt"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RecognizerWithLexicons, EmptyLexiconsLeaveCLD2Alone) {
  const auto none = std::make_shared<const WordListLexicons>(std::vector<std::pair<std::string, std::vector<std::string>>>{});
  for (const std::string text : {"Eliminar", "ok", "Datei speichern"}) {
    std::unique_ptr<LanguageRecognizer> alone = makeLanguageRecognizer(nullptr);
    std::unique_ptr<LanguageRecognizer> empty = makeLanguageRecognizer(none);
    alone->processString(text);
    empty->processString(text);
    const std::vector<LanguageHypothesis> a = alone->languageHypotheses(5);
    const std::vector<LanguageHypothesis> b = empty->languageHypotheses(5);
    ASSERT_EQ(a.size(), b.size()) << text;
    for (std::size_t i = 0; i < a.size(); ++i) {
      EXPECT_EQ(a[i].code, b[i].code) << text;
      EXPECT_DOUBLE_EQ(a[i].probability, b[i].probability) << text;
    }
  }
}

// A NUL anywhere in a text (the session strips it before translating) must
// not change what the text is recognised as.
TEST_P(RecognizerWithLexicons, ANulCharacterIsAsIfItWereNotThere) {
  const std::string& text = GetParam().text;
  std::unique_ptr<LanguageRecognizer> recognizer = makeLanguageRecognizer();
  const std::vector<LanguageHypothesis> plain = detectHypotheses(text, *recognizer);
  for (const std::size_t at : {text.size(), std::size_t{0}, text.size() / 2}) {
    std::string withNul = text;
    withNul.insert(at, 1, '\0');
    const std::vector<LanguageHypothesis> hypotheses = detectHypotheses(withNul, *recognizer);
    ASSERT_EQ(hypotheses.size(), plain.size()) << at;
    for (std::size_t i = 0; i < plain.size(); ++i) {
      EXPECT_EQ(hypotheses[i].code, plain[i].code) << at;
      EXPECT_DOUBLE_EQ(hypotheses[i].probability, plain[i].probability) << at;
    }
  }
}

TEST(CLD2Recognizer, ANulCharacterDoesNotMakeATextUndetermined) {
  std::unique_ptr<LanguageRecognizer> recognizer = makeLanguageRecognizer(nullptr);
  recognizer->processString(std::string("The house is very big and red today, and the garden is green.") + '\0');
  const std::vector<LanguageHypothesis> hypotheses = recognizer->languageHypotheses(5);
  ASSERT_FALSE(hypotheses.empty());
  EXPECT_EQ(hypotheses.front().code, "en");
}

}  // namespace
}  // namespace lumaglot
