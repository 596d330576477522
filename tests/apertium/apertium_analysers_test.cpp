/*
 * Checks the reading of Apertium analysers, the choice of one per language and the cache that
 * shares the loaded lexicons. The lexicon tests run on the analysers installed on the machine and
 * compare each answer with lt-proc. The AnalyserModes tests write small mode files into a
 * directory of their own, so they decide which analysers an index offers, and some of those files
 * point to real installed analysers. The cache tests tell a kept object from a newly loaded one by
 * comparing pointers.
 */
#include "apertium/apertium_analysers.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/apertium/modes_directory.h"
#include "tests/support/run_process.h"

namespace lumaglot {
namespace {

// Builds code points from UTF-8 sequences of one or two bytes. For "é", bytes C3 A9, the lead byte
// gives 3 << 6 = 0xC0 and the second adds 0x29, which makes 0xE9. A longer sequence would come out
// wrong, so new words must stay below U+0800.
std::u32string decode(const std::string& word) {
  std::u32string out;
  for (const unsigned char c : word) {
    // The words below are ASCII, or Latin-1 letters written in UTF-8.
    if (c < 0x80) {
      out.push_back(c);
    } else if (c >= 0xC0) {
      out.push_back(static_cast<char32_t>((c & 0x1F) << 6));
    } else {
      // Needs the lead byte's entry already in out; a word that began with a continuation byte
      // would call back() on an empty string.
      out.back() |= static_cast<char32_t>(c & 0x3F);
    }
  }
  return out;
}

// The analysers the installed modes give each language.
std::vector<LanguageAnalyser> installedAnalysers() {
  ModeIndex index(defaultApertiumModesDirectory());
  return chooseAnalysers(index.currentFiles().files);
}

// The installed analyser file of the language, or an empty path when no mode gives one.
std::filesystem::path installedAnalyser(const std::string& language) {
  for (const LanguageAnalyser& analyser : installedAnalysers()) {
    if (analyser.language == language) return analyser.file;
  }
  return {};
}

// Words of several languages, capitalised, in capitals and unknown ones.
const std::vector<std::string> WORDS = {
    "Archivo", "archivo", "ARCHIVO", "encontrado", "encontrar", "fichero", "casa", "Casas", "usuario", "inválido",
    "fitxer", "trobat", "arxiu", "usuari", "ficheiro", "atopado", "non", "fichier", "introuvable", "utente", "nessun",
    "the", "file", "was", "not", "found", "houses", "running", "Datei", "nicht", "gefunden", "xyzzyq", "qwrtp", "de",
    "a", "o", "no", "é", "ção", "más", "Über"};

// lt-proc is the reference: a word is known when its analysis is not "*word".
TEST(AnalyserLexicon, KnowsExactlyTheWordsLtProcAnalyses) {
  const std::vector<LanguageAnalyser> analysers = installedAnalysers();
  ASSERT_GE(analysers.size(), 2u) << "the set-up installs Spanish and Catalan pairs";
  std::string input;
  // One word per line, so that the output can be read back line by line in step with WORDS.
  for (const std::string& word : WORDS) input += word + "\n";
  for (const LanguageAnalyser& analyser : analysers) {
    const AnalyserLexicon lexicon = AnalyserLexicon::load(analyser.file);
    const ProcessResult reference = runProcess({"/usr/bin/lt-proc", analyser.file.string()}, {},
                                               std::chrono::seconds(60), input);
    ASSERT_EQ(reference.exitStatus, 0) << reference.standardError;
    std::istringstream lines(reference.standardOutput);
    std::string line;
    int known = 0;
    for (const std::string& word : WORDS) {
      ASSERT_TRUE(std::getline(lines, line)) << analyser.file;
      const std::size_t slash = line.find('/');
      ASSERT_NE(slash, std::string::npos) << line;
      const bool ltProcKnows = line[slash + 1] != '*';
      EXPECT_EQ(lexicon.knows(decode(word)), ltProcKnows) << analyser.language << " " << word << ": " << line;
      known += ltProcKnows ? 1 : 0;
    }
    // Agreement alone would also hold if both sides rejected every word, so at least one must be
    // known.
    EXPECT_GT(known, 0) << analyser.file;
  }
}

TEST(AnalyserLexicon, RefusesAFileThatIsNoTransducer) {
  const std::filesystem::path real = installedAnalyser("es");
  ASSERT_FALSE(real.empty());
  // The process id keeps test processes that run at the same time out of each other's directory.
  const std::filesystem::path directory =
      std::filesystem::path(testing::TempDir()) / ("lumaglot-analyser-" + std::to_string(::getpid()));
  std::filesystem::create_directories(directory);
  std::ifstream in(real, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Two contents that never were a transducer, and two made from a real one: its first third, and
  // a copy whose first twelve bytes are replaced. The length 12 is passed explicitly to match the
  // substr(12) that follows.
  const std::vector<std::pair<std::string, std::string>> broken = {
      {"text", "not a transducer at all\n"},
      {"empty", ""},
      {"truncated", bytes.substr(0, bytes.size() / 3)},
      {"unknown-features", std::string("LTTB\xff\xff\xff\xff\xff\xff\xff\xff", 12) + bytes.substr(12)}};
  for (const auto& [name, content] : broken) {
    // The temporary stream closes at the end of this statement, so the content is on file before
    // load opens it.
    std::ofstream(directory / name, std::ios::binary) << content;
    EXPECT_THROW(AnalyserLexicon::load(directory / name), std::runtime_error) << name;
  }
  EXPECT_THROW(AnalyserLexicon::load(directory / "missing"), std::runtime_error);
  std::filesystem::remove_all(directory);
}

class AnalyserModes : public testing_support::ModesDirectoryTest {
 protected:
  // A mode's command line whose first lt-proc names the given analyser. The later lt-proc -b names
  // a different file, which must not be taken for the analyser.
  static std::string analysing(const std::filesystem::path& analyser) {
    return "lt-proc -w '" + analyser.string() + "' | apertium-pretransfer | lt-proc -b 'x.autobil.bin'";
  }
};

TEST_F(AnalyserModes, OneAnalyserPerLanguageFromThePairIntoSpanishThenEnglishThenCatalan) {
  addMode("spa-cat", analysing("/a/spa-cat.automorf.bin"));
  addMode("spa-eng", analysing("/a/spa-eng.automorf.bin"));
  addMode("spa-ita", analysing("/a/spa-ita.automorf.bin"));
  addMode("fra-cat", analysing("/a/fra-cat.automorf.bin"));
  addMode("fr-es", analysing("/a/fr-es.automorf.bin"));
  addMode("oc_aran-es", analysing("/a/oc@aran-es.automorf.bin"));
  addMode("oci-fra", analysing("/a/oci-fra.automorf.bin"));
  addMode("glg-spa", "cg-proc 'x.rlx.bin'");  // names no analyser
  addMode("glg-eng", analysing("/a/glg-eng.automorf.bin"));
  addMode("Cyrl-Latn", analysing("/a/translit.automorf.bin"));
  ModeIndex index(directory);
  const std::vector<LanguageAnalyser> chosen = chooseAnalysers(index.currentFiles().files);
  // For fr the pair into Spanish beats the one into Catalan, and for es English beats Catalan and
  // Italian. For gl the Spanish pair names no analyser, so the English one serves. For oc the
  // plain oci-fra is chosen although the variant's pair goes into Spanish. Cyrl-Latn adds no
  // language. The comparison also fixes the order, in which es comes last.
  const std::vector<LanguageAnalyser> expected = {
      {.language = "fr", .file = "/a/fr-es.automorf.bin"},
      {.language = "gl", .file = "/a/glg-eng.automorf.bin"},
      {.language = "oc", .file = "/a/oci-fra.automorf.bin"},
      {.language = "es", .file = "/a/spa-eng.automorf.bin"}};
  EXPECT_EQ(chosen, expected);
}

TEST_F(AnalyserModes, CacheLoadsOncePerChangeOfTheAnalysers) {
  const std::filesystem::path spanish = installedAnalyser("es");
  const std::filesystem::path catalan = installedAnalyser("ca");
  ASSERT_FALSE(spanish.empty());
  ASSERT_FALSE(catalan.empty());
  addMode("spa-eng", analysing(spanish));
  ModeIndex index(directory);
  AnalyserCache cache;
  const std::shared_ptr<const WordLexicons> first = cache.current(index);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->languages(), std::vector<std::string>{"es"});
  EXPECT_TRUE(first->knows(0, U"Archivo"));
  // Equal pointers show that the second query handed out the same object and loaded nothing.
  EXPECT_EQ(cache.current(index), first);
  // A new mode of a language already there changes no analyser.
  addMode("spa-ita", analysing("/nowhere/spa-ita.automorf.bin"));
  // The file under /nowhere does not exist, but es keeps its spa-eng analyser, so the set is
  // unchanged.
  EXPECT_EQ(cache.current(index), first);

  addMode("cat-eng", analysing(catalan));
  const std::shared_ptr<const WordLexicons> second = cache.current(index);
  ASSERT_NE(second, first);
  EXPECT_EQ(second->languages(), (std::vector<std::string>{"ca", "es"}));
  // Position 0 follows languages(), so it now means ca and no longer es.
  EXPECT_TRUE(second->knows(0, U"fitxer"));

  std::filesystem::remove(directory / "spa-eng.mode");
  std::filesystem::remove(directory / "spa-ita.mode");
  std::filesystem::remove(directory / "cat-eng.mode");
  // With no mode left the cache answers null, not an object without languages, so callers must
  // check for it.
  EXPECT_EQ(cache.current(index), nullptr);
}

// A failed load costs only its own language: the query does not throw, and es still comes back
// without ca.
TEST_F(AnalyserModes, AnAnalyserThatCannotBeLoadedLeavesItsLanguageOut) {
  addMode("spa-eng", analysing(installedAnalyser("es")));
  addMode("cat-eng", analysing(directory / "missing.automorf.bin"));
  ModeIndex index(directory);
  AnalyserCache cache;
  const std::shared_ptr<const WordLexicons> lexicons = cache.current(index);
  ASSERT_NE(lexicons, nullptr);
  EXPECT_EQ(lexicons->languages(), std::vector<std::string>{"es"});
}

TEST_F(AnalyserModes, IdleLexiconsAreReleasedAndLoadedAgainOnNeed) {
  addMode("spa-eng", analysing(installedAnalyser("es")));
  ModeIndex index(directory);
  // Wide margins: a loaded machine may oversleep by hundreds of milliseconds.
  AnalyserCache cache(std::chrono::milliseconds(2000));
  // Held weakly, so that the test itself does not keep the lexicons alive and expired() shows when
  // the cache lets go.
  std::weak_ptr<const WordLexicons> loaded = cache.current(index);
  ASSERT_FALSE(loaded.expired());
  // Used again within the idle time: kept.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Had the lexicons been dropped already, lock() would give null and differ from the freshly
  // loaded object. The pointers made here die with the statement.
  ASSERT_EQ(cache.current(index), loaded.lock());
  // Polls every 20 ms for at most 10 s, well beyond the idle time of 2 s, and stops as soon as the
  // release is seen.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!loaded.expired() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(loaded.expired()) << "the idle cache still holds its lexicons";
  const std::shared_ptr<const WordLexicons> again = cache.current(index);
  ASSERT_NE(again, nullptr);
  EXPECT_TRUE(again->knows(0, U"archivo"));

  cache.release();
  const std::weak_ptr<const WordLexicons> before = again;
  // again still owns the old object, so lock() is not null and its address cannot be reused; a
  // different pointer therefore proves a new load after release().
  EXPECT_NE(cache.current(index), before.lock());
}

}  // namespace
}  // namespace lumaglot
