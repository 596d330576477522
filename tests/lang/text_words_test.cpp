/*
 * Feeds short UTF-8 texts to proseWords, proseText and proseAndCapitalWords and compares the words
 * they return, in order. The results are UTF-32 words, which utf8 encodes again before each
 * comparison. Two parameterised suites share one row type and differ in the function called, so
 * their tables show where the two rules part.
 */
#include "lang/text_words.h"

#include <gtest/gtest.h>

#include <unicode/utf8.h>

namespace lumaglot {
namespace {

// Keeps order, count and empty entries, which the compounds check needs, since an empty string
// there means a word without a hyphenated whole.
std::vector<std::string> utf8(const std::vector<std::u32string>& words) {
  std::vector<std::string> out;
  for (const std::u32string& word : words) {
    std::string encoded;
    for (const char32_t c : word) {
      // Four bytes hold any Unicode code point in UTF-8. The macro checks no capacity and moves n
      // on from 0, so n ends as the length: U+00B7 gives C2 B7 and n = 2.
      char bytes[4];
      std::int32_t n = 0;
      U8_APPEND_UNSAFE(bytes, n, c);
      encoded.append(bytes, static_cast<std::size_t>(n));
    }
    out.push_back(encoded);
  }
  return out;
}

struct Words {
  const char* name;
  std::string text;
  std::vector<std::string> words;
  friend void PrintTo(const Words& row, std::ostream* out) { *out << row.name; }
};

class ProseWords : public testing::TestWithParam<Words> {};

TEST_P(ProseWords, AreTheTextsWordsInOrder) { EXPECT_EQ(utf8(proseWords(GetParam().text)), GetParam().words); }

// FILE goes because "mode" has lower case beside it, while a text all in capitals keeps its words.
// The literal is split after \x99 because a hex escape would otherwise swallow the "a" of "arxiu".
INSTANTIATE_TEST_SUITE_P(
    Texts, ProseWords,
    testing::Values(
        Words{"Sentence", "Archivo no encontrado.", {"Archivo", "no", "encontrado"}},
        Words{"OptionsAreLeftOut", "--force, -v sobrescribe «el» archivo", {"sobrescribe", "el", "archivo"}},
        Words{"IdentifiersPathsAndNumbersAreLeftOut", "F_SETFD /etc/passwd x86_64 a=b 42 %s", {}},
        Words{"AcronymsBesideLowerCaseAreLeftOut", "Usage: FILE [OPTION]... POSIX mode", {"Usage", "mode"}},
        Words{"AllCapitalsTextKeepsItsWords", "ARCHIVO NO ENCONTRADO", {"ARCHIVO", "NO", "ENCONTRADO"}},
        Words{"CamelCaseIsAnIdentifier", "ObjectiveC EmacsLisp Java", {"Java"}},
        Words{"ApostrophesStayInsideWords", "l\xe2\x80\x99" "arxiu d'usuari 'quoted'", {"l'arxiu", "d'usuari", "quoted"}},
        Words{"HyphenSeparatesWords", "estrae-lo", {"estrae", "lo"}},
        Words{"CatalanMiddleDotIsPartOfTheWord", "Sol\xc2\xb7licitud a\xc2\xb7" "b", {"Sol\xc2\xb7licitud"}},
        Words{"BracketsSeparateWords", "regla(s) (remoto) [USUARIO]", {"regla", "s", "remoto"}},
        Words{"CombiningMarksBelongToTheWord", "cafe\xcc\x81 ok", {"cafe\xcc\x81", "ok"}},
        Words{"InvalidUTF8IsNoLetter", "bad\xff" "byte ok", {"ok"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Each word with the hyphenated whole it is written in, as an analyser may
// list it ("amosa-los"); a word written alone has none.
TEST(ProseText, GivesEachWordItsHyphenatedWhole) {
  const ProseText prose = proseText("Amosa-los detalles, ou non-a-b");
  EXPECT_EQ(utf8(prose.words), (std::vector<std::string>{"Amosa", "los", "detalles", "ou", "non", "a", "b"}));
  // Both lists run in parallel: the three parts of "non-a-b" repeat the same whole, and "detalles"
  // holds an empty place.
  EXPECT_EQ(utf8(prose.compounds),
            (std::vector<std::string>{"Amosa-los", "Amosa-los", "", "", "non-a-b", "non-a-b", "non-a-b"}));
}

class ProseAndCapitalWords : public testing::TestWithParam<Words> {};

TEST_P(ProseAndCapitalWords, KeepThePlaceholders) {
  EXPECT_EQ(utf8(proseAndCapitalWords(GetParam().text)), GetParam().words);
}

// Capitals beside lower case stay here, where proseWords drops them; options, identifiers with
// underscores and camel case are still left out.
INSTANTIATE_TEST_SUITE_P(
    Texts, ProseAndCapitalWords,
    testing::Values(
        Words{"PlaceholdersBesideLowerCaseStay", "Uso: [OPCIÓN]... FICHEIRO PATRÓN", {"Uso", "OPCIÓN", "FICHEIRO", "PATRÓN"}},
        Words{"OptionsIdentifiersAndCamelCaseStillGo", "--force F_SETFD ObjectiveC con FICHEIRO", {"con", "FICHEIRO"}},
        Words{"PlainProseIsTheSame", "Archivo no encontrado.", {"Archivo", "no", "encontrado"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lumaglot
