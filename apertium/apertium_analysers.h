// Word lexicons from the installed modes' morphological analysers, for the
// language recognizer. Each installed source language gets one analyser: the
// compiled dictionary (*.automorf.bin) that the first lt-proc of one of its
// modes reads. lttoolbox's own reader decodes the file; only the surface side
// of the transducer is kept, as a compact acceptor in flat arrays (a tenth of
// the memory of lttoolbox's in-memory transducer, and a walk without
// allocations), so the default languages take about 10 MB together.
// Loaded lexicons are immutable and shared: any number of threads read them
// at once, without a lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apertium/mode_index.h"
#include "engine/word_lexicons.h"

namespace lumaglot {

// The words of one analyser: the strings its transducer reads. Case as
// lt-proc analyses it: a capital letter also matches its lower case.
class AnalyserLexicon {
 public:
  // Throws std::runtime_error when the file cannot be read or is not a
  // compiled lttoolbox transducer.
  static AnalyserLexicon load(const std::filesystem::path& file);

  bool knows(std::u32string_view word) const;

 private:
  explicit AnalyserLexicon(std::vector<std::uint32_t> packed) : packed(std::move(packed)) {}
  // The states, each at its offset: (arc count << 1 | accepting), then its
  // arcs as (code point, target offset) pairs sorted by code point. The
  // start is at 0.
  std::vector<std::uint32_t> packed;
};

// The analyser of one installed source language.
struct LanguageAnalyser {
  std::string language;  // client code: "es"
  std::filesystem::path file;
  bool operator==(const LanguageAnalyser&) const = default;
};

// The analysers of the source languages of the installed modes (files by
// mode key, as ModeIndex lists them), by language. Of a language's modes, the
// one into Spanish, else English, else Catalan, else the first by name: on
// the gettext catalogues (bench/detect) these pivot pairs' analysers tell
// neighbouring languages apart best, where the larger ones know too many of
// the neighbours' words. Portuguese and Italian also take the one into
// Catalan, a second entry of the language. Reads the mode files; a mode that
// cannot be read or names no analyser is passed over.
std::vector<LanguageAnalyser> chooseAnalysers(const std::map<std::string, std::filesystem::path>& modeFiles);

// Hands back the pages of lttoolbox and of what only it uses (parts of ICU,
// libxml2): loaded with the server, read only while analysers load.
void dropAnalyserLibraryPages();

class ApertiumWordLexicons : public WordLexicons {
 public:
  // Loads every analyser; one that cannot be loaded is left out. A language
  // with several analysers knows the words any of them knows.
  explicit ApertiumWordLexicons(const std::vector<LanguageAnalyser>& analysers);
  ApertiumWordLexicons(const ApertiumWordLexicons&) = delete;
  ApertiumWordLexicons& operator=(const ApertiumWordLexicons&) = delete;
  // Gives the freed memory back to the system at once.
  ~ApertiumWordLexicons() override;

  const std::vector<std::string>& languages() const override { return codes; }
  bool knows(std::size_t index, std::u32string_view word) const override;

 private:
  std::vector<std::string> codes;
  std::vector<std::vector<AnalyserLexicon>> lexicons;  // per language, a word is known when one knows it
};

// The engine's lexicons: loaded on first need, loaded again only when the
// chosen analysers change with the modes directory, and released after
// idleTime without use (an idle server holds none). current() is
// thread-safe; once loaded, it costs the index's look at the directory and
// an atomic load. The idle timer runs on the task pool.
inline constexpr std::chrono::seconds ANALYSER_IDLE_TIME{60};

class AnalyserCache {
 public:
  explicit AnalyserCache(std::chrono::milliseconds idleTime = ANALYSER_IDLE_TIME);
  AnalyserCache(const AnalyserCache&) = delete;
  AnalyserCache& operator=(const AnalyserCache&) = delete;
  ~AnalyserCache();

  std::shared_ptr<const WordLexicons> current(ModeIndex& index);
  // Drops the lexicons now; the next current() loads them again.
  void release();

 private:
  struct Shared;
  std::shared_ptr<Shared> shared;
};

}  // namespace lumaglot
