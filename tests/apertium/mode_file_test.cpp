#include "apertium/mode_file.h"

#include <gtest/gtest.h>

namespace lumaglot {
namespace {

using Commands = std::vector<ModeCommand>;

struct ModeFileCase {
  const char* name;
  std::string text;
  Commands commands;
  friend void PrintTo(const ModeFileCase& row, std::ostream* out) { *out << row.name; }
};

class ParseModeFile : public testing::TestWithParam<ModeFileCase> {};

TEST_P(ParseModeFile, GivesTheProgramsWithNullFlush) {
  EXPECT_EQ(parseModeFile(GetParam().text), GetParam().commands);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, ParseModeFile,
    testing::Values(
        ModeFileCase{"OneProgram", "lt-proc '/a/b.bin'\n", {{"lt-proc", "-z", "/a/b.bin"}}},
        ModeFileCase{"PipeSeparated",
                     "lt-proc '/x.bin' | apertium-pretransfer|lt-proc -p '/y.bin'",
                     {{"lt-proc", "-z", "/x.bin"}, {"apertium-pretransfer", "-z"}, {"lt-proc", "-z", "-p", "/y.bin"}}},
        ModeFileCase{"GeneratorOptionIsN", "lt-proc $1 '/gen.bin'", {{"lt-proc", "-z", "-n", "/gen.bin"}}},
        ModeFileCase{"TaggerOptionIsDropped", "apertium-tagger -g $2 '/t.prob'",
                     {{"apertium-tagger", "-z", "-g", "/t.prob"}}},
        ModeFileCase{"QuotedPipeAndSpacesStayInTheArgument", "prog 'a | b' 'c d'", {{"prog", "-z", "a | b", "c d"}}},
        ModeFileCase{"QuotedDollarIsLiteral", "prog '$1' \"$2x\"", {{"prog", "-z", "$1", "$2x"}}},
        ModeFileCase{"AdjacentQuotesJoinOneWord", "prog 'a'\"b\"c", {{"prog", "-z", "abc"}}},
        ModeFileCase{"EmptyQuotedArgumentIsKept", "prog '' x", {{"prog", "-z", "", "x"}}},
        ModeFileCase{"TabsAndRepeatedBlanks", "\tprog \t -x   'y'  ", {{"prog", "-z", "-x", "y"}}}),
    [](const auto& info) { return std::string(info.param.name); });

struct BadModeFile {
  const char* name;
  std::string text;
  friend void PrintTo(const BadModeFile& row, std::ostream* out) { *out << row.name; }
};

class ParseModeFileRejects : public testing::TestWithParam<BadModeFile> {};

TEST_P(ParseModeFileRejects, WithAReadableError) {
  EXPECT_THROW(parseModeFile(GetParam().text), std::runtime_error);
}

INSTANTIATE_TEST_SUITE_P(Modes, ParseModeFileRejects,
                         testing::Values(BadModeFile{"Empty", ""}, BadModeFile{"OnlyBlanks", "  \n"},
                                         BadModeFile{"EmptyProgram", "a || b"}, BadModeFile{"TrailingPipe", "a |"},
                                         BadModeFile{"UnterminatedQuote", "lt-proc '/x.bin"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ParseModeFile, ReadsAnInstalledModeOfEveryShape) {
  // The shape of Debian's eng-spa.mode: quoted paths, $1 and $2, a dozen programs.
  const std::string text =
      "lt-proc '/usr/share/apertium/apertium-eng-spa/eng-spa.automorf.bin' | apertium-tagger -g $2 "
      "'/usr/share/apertium/apertium-eng-spa/eng-spa.prob' | apertium-pretransfer | apertium-transfer -b "
      "'/d/apertium-eng-spa.eng-spa.t1x' '/d/eng-spa.t1x.bin' | lt-proc $1 '/d/eng-spa.autogen.bin' | "
      "lt-proc -p '/d/eng-spa.autopgen.bin'\n";
  const Commands commands = parseModeFile(text);
  ASSERT_EQ(commands.size(), 6u);
  EXPECT_EQ(commands[1], (ModeCommand{"apertium-tagger", "-z", "-g", "/usr/share/apertium/apertium-eng-spa/eng-spa.prob"}));
  EXPECT_EQ(commands[3], (ModeCommand{"apertium-transfer", "-z", "-b", "/d/apertium-eng-spa.eng-spa.t1x", "/d/eng-spa.t1x.bin"}));
  EXPECT_EQ(commands[4], (ModeCommand{"lt-proc", "-z", "-n", "/d/eng-spa.autogen.bin"}));
}

struct ModeNameCase {
  const char* name;
  std::string stem;
  std::string key;  // empty: not a translation mode
  friend void PrintTo(const ModeNameCase& row, std::ostream* out) { *out << row.name; }
};

class ParseModeName : public testing::TestWithParam<ModeNameCase> {};

TEST_P(ParseModeName, GivesTheCanonicalPair) {
  std::optional<ModeName> parsed = parseModeName(GetParam().stem);
  if (GetParam().key.empty()) {
    EXPECT_FALSE(parsed) << parsed->key();
  } else {
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->key(), GetParam().key);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Names, ParseModeName,
    testing::Values(ModeNameCase{"ThreeLetterCodes", "eng-spa", "eng-spa"},
                    ModeNameCase{"TargetVariant", "spa-eng_US", "spa-eng_us"},
                    ModeNameCase{"LongVariant", "eng-cat_valencia_uni_iec2017", "eng-cat_valencia_uni_iec2017"},
                    ModeNameCase{"SourceVariant", "oci_gascon-fra", "oci_gascon-fra"},
                    ModeNameCase{"TwoLetterCodesBecomeThree", "pt-gl", "por-glg"},
                    ModeNameCase{"TwoLetterWithVariant", "es-pt_BR", "spa-por_br"},
                    ModeNameCase{"MalayIsZlm", "ind-zlm", "ind-zlm"},
                    ModeNameCase{"SerboCroatianStandard", "eng-hbs_HR", "eng-hbs_hr"},
                    ModeNameCase{"DebugOrExtraModeIsNoPair", "ca-eo-translit", ""},
                    ModeNameCase{"ScriptsAreNoLanguages", "Cyrl-Latn", ""},
                    ModeNameCase{"NoDash", "engspa", ""}, ModeNameCase{"EmptySide", "eng-", ""},
                    ModeNameCase{"EmptyVariant", "eng-cat_", ""},
                    ModeNameCase{"UnknownTwoLetterCode", "xx-eng", ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lumaglot
