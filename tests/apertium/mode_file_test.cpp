/*
 * Covers the way from an Apertium mode to the programs to run. parseModeFile turns the shell-like
 * text into one argument list per program, withWordBoundBlanks puts the attach and detach programs
 * into such a list, and parseModeName reads a language pair from a file's stem. Tables of literal
 * rows pin most of the rules, and each row's name becomes part of its test's name. One test
 * instead takes the installed modes, passes them through the first two functions in turn and
 * compares the program names with what apertium-wblank-mode prints, so it needs Apertium on the
 * machine.
 */
#include "apertium/mode_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/apertium/reference_apertium.h"

namespace lumaglot {
namespace {

using Commands = std::vector<ModeCommand>;

struct ModeFileCase {
  const char* name;
  std::string text;
  Commands commands;
  // GoogleTest finds this friend by argument-dependent lookup and prints the row by its name
  // instead of dumping its bytes.
  friend void PrintTo(const ModeFileCase& row, std::ostream* out) { *out << row.name; }
};

class ParseModeFile : public testing::TestWithParam<ModeFileCase> {};

// The lists are compared whole, so the place of -z counts too: directly after the program's name
// and before the options the mode gives, as in "lt-proc -p" becoming lt-proc, -z, -p.
TEST_P(ParseModeFile, GivesTheProgramsWithNullFlush) {
  EXPECT_EQ(parseModeFile(GetParam().text), GetParam().commands);
}

// An unquoted $1 becomes -n, while an unquoted $2 vanishes without leaving an empty argument;
// inside single or double quotes both stay as text. Quotes only group: 'a'"b"c is the one word
// abc, and '' is still an argument, though an empty one. A bar splits programs with or without
// blanks around it, but not within quotes.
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

// Only the exception's type is checked here, not its text.
TEST_P(ParseModeFileRejects, WithAReadableError) {
  EXPECT_THROW(parseModeFile(GetParam().text), std::runtime_error);
}

// Two bars are not the shell's "or": "a || b" is three programs with an empty one in the middle,
// and "a |" has an empty last one. Text without any program throws as well, so a caller does not
// get an empty list for it.
INSTANTIATE_TEST_SUITE_P(Modes, ParseModeFileRejects,
                         testing::Values(BadModeFile{"Empty", ""}, BadModeFile{"OnlyBlanks", "  \n"},
                                         BadModeFile{"EmptyProgram", "a || b"}, BadModeFile{"TrailingPipe", "a |"},
                                         BadModeFile{"UnterminatedQuote", "lt-proc '/x.bin"}),
                         [](const auto& info) { return std::string(info.param.name); });

struct WordBoundCase {
  const char* name;
  Commands commands;
  // The whole list expected afterwards, equal to commands where nothing is to be inserted.
  Commands withBlanks;
};
class WithWordBoundBlanks : public testing::TestWithParam<WordBoundCase> {};
// The functions are tested apart: these rows start from lists that already have their -z, and the
// inserted programs get none.
TEST_P(WithWordBoundBlanks, AttachesAfterTheAnalyserAndDetachesBeforeTheGenerator) {
  EXPECT_EQ(withWordBoundBlanks(GetParam().commands), GetParam().withBlanks);
}
// Attach goes after the first program and detach before the generator, not before the later -p
// step. The HFST generator has no -n, only autogen in its file name, and still counts; there the
// two inserted programs end up side by side. When transfer names its bilingual dictionary as a
// third file, that file moves to an lt-proc -b step of its own and transfer gets -b instead. A
// list without a generator, with a single program or with both programs present comes back
// unchanged, so a second pass adds nothing to the last.
INSTANTIATE_TEST_SUITE_P(
    Modes, WithWordBoundBlanks,
    testing::Values(
        WordBoundCase{"AnalyserTransferGenerator",
                      {{"lt-proc", "-z", "/a.automorf.bin"}, {"apertium-transfer", "-z"},
                       {"lt-proc", "-z", "-n", "/a.autogen.bin"}, {"lt-proc", "-z", "-p", "/a.autopgen.bin"}},
                      {{"lt-proc", "-z", "/a.automorf.bin"}, {"apertium-wblank-attach"}, {"apertium-transfer", "-z"},
                       {"apertium-wblank-detach"}, {"lt-proc", "-z", "-n", "/a.autogen.bin"},
                       {"lt-proc", "-z", "-p", "/a.autopgen.bin"}}},
        WordBoundCase{"TransferWithItsBilingualDictionary",
                      {{"lt-proc", "-z", "/a.automorf.bin"}, {"apertium-transfer", "-z", "/r.t1x", "/r.bin", "/a.autobil.bin"},
                       {"lt-proc", "-z", "-n", "/a.autogen.bin"}},
                      {{"lt-proc", "-z", "/a.automorf.bin"}, {"apertium-wblank-attach"},
                       {"lt-proc", "-z", "-b", "/a.autobil.bin"}, {"apertium-transfer", "-z", "-b", "/r.t1x", "/r.bin"},
                       {"apertium-wblank-detach"}, {"lt-proc", "-z", "-n", "/a.autogen.bin"}}},
        WordBoundCase{"HFSTGenerator", {{"hfst-proc", "-z", "/a.automorf.hfst"}, {"hfst-proc", "-z", "/a.autogen.hfst"}},
                      {{"hfst-proc", "-z", "/a.automorf.hfst"}, {"apertium-wblank-attach"}, {"apertium-wblank-detach"},
                       {"hfst-proc", "-z", "/a.autogen.hfst"}}},
        WordBoundCase{"NoGenerator", {{"lt-proc", "-z", "/a.bin"}, {"cg-proc", "-z", "/b.bin"}},
                      {{"lt-proc", "-z", "/a.bin"}, {"cg-proc", "-z", "/b.bin"}}},
        WordBoundCase{"OneProgram", {{"lt-proc", "-z", "/a.autogen.bin"}}, {{"lt-proc", "-z", "/a.autogen.bin"}}},
        WordBoundCase{"AlreadyThere",
                      {{"lt-proc", "-z", "/a.bin"}, {"apertium-wblank-attach"}, {"apertium-wblank-detach"},
                       {"lt-proc", "-z", "/a.autogen.bin"}},
                      {{"lt-proc", "-z", "/a.bin"}, {"apertium-wblank-attach"}, {"apertium-wblank-detach"},
                       {"lt-proc", "-z", "/a.autogen.bin"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Every installed mode gets the two programs where apertium-wblank-mode puts them.
TEST(WithWordBoundBlanks, PlacesThemAsApertiumWblankModeDoes) {
  // The iterator throws when the directory does not exist, which fails the test on a machine
  // without installed modes.
  for (const auto& entry : std::filesystem::directory_iterator("/usr/share/apertium/modes")) {
    if (entry.path().extension() != ".mode") continue;
    std::ifstream file(entry.path());
    std::stringstream text;
    text << file.rdbuf();
    // The single quotes keep the path one word for the shell. runWithInput also fails the test
    // when the tool exits with a status other than zero.
    const std::string reference =
        testing_support::runWithInput("apertium-wblank-mode -z '" + entry.path().string() + "'", "");
    std::vector<std::string> programs;
    // Only the first word of each command is kept, so this checks which programs run and in what
    // order, not their options or files.
    for (const ModeCommand& command : withWordBoundBlanks(parseModeFile(text.str()))) programs.push_back(command.front());
    std::vector<std::string> expected;
    std::stringstream pipeline(reference);
    // This splits at every bar, quoted or not, and so relies on the reference output having none
    // inside a quoted path. Reading one word from each part then skips the blanks around the bars.
    for (std::string part; std::getline(pipeline, part, '|');) {
      std::stringstream words(part);
      std::string program;
      words >> program;
      expected.push_back(program);
    }
    EXPECT_EQ(programs, expected) << entry.path();
  }
}

TEST(ParseModeFile, ReadsAnInstalledModeOfEveryShape) {
  // The shape of Debian's eng-spa.mode: quoted paths, $1 and $2, a dozen programs.
  const std::string text =
      "lt-proc '/usr/share/apertium/apertium-eng-spa/eng-spa.automorf.bin' | apertium-tagger -g $2 "
      "'/usr/share/apertium/apertium-eng-spa/eng-spa.prob' | apertium-pretransfer | apertium-transfer -b "
      "'/d/apertium-eng-spa.eng-spa.t1x' '/d/eng-spa.t1x.bin' | lt-proc $1 '/d/eng-spa.autogen.bin' | "
      "lt-proc -p '/d/eng-spa.autopgen.bin'\n";
  const Commands commands = parseModeFile(text);
  // An ASSERT, because the lines below index into the list and must not run on a shorter one.
  ASSERT_EQ(commands.size(), 6u);
  // $2 stood between -g and the path; its removal leaves the two next to each other.
  EXPECT_EQ(commands[1], (ModeCommand{"apertium-tagger", "-z", "-g", "/usr/share/apertium/apertium-eng-spa/eng-spa.prob"}));
  // This -b comes from the text itself. Parsing alone moves no dictionary, and -z still goes in
  // front.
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

// Canonical means three-letter codes and a variant in lower case, so that different spellings of a
// pair give one key.
TEST_P(ParseModeName, GivesTheCanonicalPair) {
  std::optional<ModeName> parsed = parseModeName(GetParam().stem);
  if (GetParam().key.empty()) {
    // The streamed part is evaluated only when the expectation fails, which is when parsed holds a
    // value, so the dereference is valid.
    EXPECT_FALSE(parsed) << parsed->key();
  } else {
    // Stops here on an empty result, which the next line would otherwise dereference.
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->key(), GetParam().key);
  }
}

// es-pt_BR shows each step: es becomes spa, pt becomes por and BR becomes br, giving spa-por_br.
// Only the first underscore starts the variant, so valencia_uni_iec2017 stays in one piece, and
// either side may have one. A stem needs exactly two sides: a third part, a missing side, an
// underscore with nothing after it, a four-letter code or an unknown two-letter code gives no
// pair.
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
