// Short texts with the installed Apertium analysers and the compiled-in
// language model, as the product recognises them: a text that reads word
// for word in several installed languages goes to the one more people write,
// and a text with a word or letter only one language has goes to that one.
#include <gtest/gtest.h>

#include <set>

#include "apertium/apertium_analysers.h"
#include "apertium/mode_index.h"
#include "lang/language_detection.h"
#include "lang/language_model.h"
#include "lang/language_recognizer.h"

namespace lumaglot {
namespace {

struct Expected {
  const char* name;
  std::string text;
  std::string winner;
  friend void PrintTo(const Expected& row, std::ostream* out) { *out << row.name; }
};

std::shared_ptr<const WordLexicons> installedAnalysers() {
  ModeIndex index(defaultApertiumModesDirectory());
  static const std::shared_ptr<const WordLexicons> lexicons =
      std::make_shared<const ApertiumWordLexicons>(chooseAnalysers(index.currentFiles().files));
  return lexicons;
}

class ShortTextWinner : public testing::TestWithParam<Expected> {};

TEST_P(ShortTextWinner, IsTheExpectedLanguage) {
  const std::shared_ptr<const WordLexicons> lexicons = installedAnalysers();
  // The set-up installs these pairs; without their analysers the table says nothing.
  const std::set<std::string> have(lexicons->languages().begin(), lexicons->languages().end());
  for (const char* code : {"ca", "es", "fr", "gl", "it", "pt"}) ASSERT_TRUE(have.contains(code)) << "no analyser for " << code;
  std::unique_ptr<LanguageRecognizer> recognizer = makeLanguageRecognizer(lexicons, languageModelCache().current());
  const std::vector<LanguageHypothesis> hypotheses = detectHypotheses(GetParam().text, *recognizer);
  ASSERT_FALSE(hypotheses.empty());
  EXPECT_EQ(hypotheses.front().code, GetParam().winner) << "second: "
                                                         << (hypotheses.size() > 1 ? hypotheses[1].code : "none");
}

INSTANTIATE_TEST_SUITE_P(
    Table, ShortTextWinner,
    testing::Values(
        // Every word reads in Spanish and in Galician or Portuguese (or
        // Catalan): the likelier language, Spanish, wins.
        Expected{"ShowDetails", "Mostrar detalles", "es"},
        Expected{"TerminalEmulators", "Emuladores de terminal", "es"},
        Expected{"CharacterVariants", "Variantes de caracteres", "es"},
        Expected{"OperatingSystemError", "Error del SO", "es"},
        Expected{"Correct", "Correcto", "es"},
        Expected{"Delete", "Eliminar", "es"},
        Expected{"UserAccess", "Acceso de usuario", "es"},
        // One telling word or letter: its language, whatever the prior.
        Expected{"GalicianShowDetails", "Amosar detalles", "gl"},
        Expected{"GalicianEveryTwoDays", "Cada dous días", "gl"},
        Expected{"GalicianFileNotFound", "Ficheiro non atopado", "gl"},
        Expected{"GalicianUnknownWords", "Contrasinal incorrecto", "gl"},
        Expected{"PortugueseFileNotFound", "Ficheiro não encontrado", "pt"},
        Expected{"BrazilianFileNotFound", "Arquivo não encontrado", "pt"},
        Expected{"CatalanFileNotFound", "Arxiu no trobat", "ca"},
        Expected{"CatalanFileNotFoundToo", "Fitxer no trobat", "ca"},
        // Catalan's middle dot belongs to the word, which its analyser lists
        // whole; the model reads the two parts, as it counted them.
        Expected{"CatalanMiddleDot", "Sol\xc2\xb7licitud de CPU", "ca"},
        Expected{"CatalanMiddleDotAlone", "intel\xc2\xb7ligent", "ca"},
        // CLD2 calls it Catalan, whose analyser alone knows "Limitació";
        // the statistics lean to Spanish, which cannot take it.
        Expected{"CLD2sGuessReadingMoreWordsIsKept", "Limitació de la CPU", "ca"},
        // Portuguese's analyser lacks "inválido", which its catalogues use as
        // often as Spanish ones: the word counts as known to both, and the
        // model's Portuguese reading of the others decides.
        Expected{"PortugueseWordItsAnalyserLacks", "Argumento numérico inválido", "pt"},
        // Apertium's Spanish and Portuguese analysers list "repente" only
        // within "de repente" (Galician's alone): a word of a two-word entry
        // counts as known.
        Expected{"SpanishTwoWordEntry", "de repente existe.", "es"},
        Expected{"PortugueseTwoWordEntry", "formou-se de repente.", "pt"},
        // An identifier that no analyser knows ("tty") is no language's word,
        // though one language's catalogues write it most: the word only
        // Catalan knows decides.
        Expected{"IdentifierNoAnalyserKnows", "Aturat (tty)", "ca"},
        // No lexicon knows every word (Galician's lacks "renomeouse",
        // Spanish's too): the prior counts half, and the model's reading of
        // the unknown word decides.
        Expected{"GalicianVerbNoLexiconKnows", "Renomeouse o directorio", "gl"},
        // CLD2 calls it Czech, surely; Portuguese's analyser reads every word,
        // and the prior holds the language without an analyser back.
        Expected{"PortugueseBesideACLD2Guess", "Sem erros", "pt"},
        // CLD2 is sure of a language that neither an analyser nor the model
        // has (Czech, Indonesian, Norwegian); an installed language that
        // knows every word outweighs it.
        Expected{"PortugueseBesideAnUnmodelledCLD2Guess", "( ou \\( sem par", "pt"},
        Expected{"PortugueseBesideAnUnmodelledCLD2GuessToo", "Sem link para", "pt"},
        Expected{"FrenchBesideAnUnmodelledCLD2Guess", "Mot de passe :", "fr"},
        // So does one that knows half of the words (Danish, Javanese).
        Expected{"ItalianKnowingHalfBesideAnUnmodelledCLD2Guess", "Timer (profilo)", "it"},
        Expected{"CatalanKnowingHalfBesideAnUnmodelledCLD2Guess", "manca la secció «msgstr»", "ca"},
        // A language without an analyser keeps CLD2's and the model's answer.
        Expected{"GermanFileNotFound", "Datei nicht gefunden", "de"},
        // A person's name is no language's words, though the Italian and
        // Portuguese analysers list many given names: a text of names alone
        // goes to the most written language.
        Expected{"ItalianLookingName", "Paolo Zanetti", "en"},
        Expected{"ItalianLookingNameToo", "Francesca Moretti", "en"},
        // After a given name an analyser lists (and no lexicon knows in lower
        // case), a capitalised word is a surname, though it is a word in
        // lower case (Portuguese's "pessoa", Romanian's "rubin", Galician's
        // "segan"): a name alone, the most written language.
        Expected{"SurnameThatIsAlsoAWord", "Fernando Pessoa", "en"},
        Expected{"SurnameThatIsAWordAfterAGivenName", "Peter Rubin", "en"},
        Expected{"SurnameThatIsAVerbAfterAGivenName", "Enrico Segan", "en"},
        // After a word that is no listed given name, a capitalised word is a
        // word: title case names nobody.
        Expected{"TitleCaseWordsAreWords", "Amosar Detalles", "gl"},
        // Beside a name, the words decide.
        Expected{"SpanishWordsBesideAName", "Escrito por Paolo Zanetti", "es"}),
    [](const auto& info) { return std::string(info.param.name); });

// Texts of languages without an analyser that no installed analyser reads
// completely: the prior does not hold CLD2's guess back, and no installed
// language gets them. English's analyser knows the loanwords of the Dutch,
// German and Basque ones ("array", "argument", "Download", "memoria"), where
// CLD2 has no sure guess and the model finds their own language likeliest.
TEST(ShortTextWithoutAnalyser, StaysWithoutAnInstalledLanguage) {
  const std::shared_ptr<const WordLexicons> lexicons = installedAnalysers();
  const std::set<std::string> have(lexicons->languages().begin(), lexicons->languages().end());
  std::unique_ptr<LanguageRecognizer> recognizer = makeLanguageRecognizer(lexicons, languageModelCache().current());
  for (const char* text : {"runt", "Expliciete leden:", "' ' is geen array", "ongeldige array-index",
                           ": argument is negatief", "Rekursiver Download:", "memoria askieza"}) {
    const std::vector<LanguageHypothesis> hypotheses = detectHypotheses(text, *recognizer);
    ASSERT_FALSE(hypotheses.empty()) << text;
    EXPECT_FALSE(have.contains(hypotheses.front().code)) << text << " went to " << hypotheses.front().code;
  }
}

}  // namespace
}  // namespace lumaglot
