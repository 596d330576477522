#include "apertium/apertium_analysers.h"

#include <malloc.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <string_view>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <utility>

#include <lttoolbox/alphabet.h>
#include <lttoolbox/compression.h>

#include "apertium/apertium_languages.h"
#include "apertium/mode_file.h"
#include "base/idle_release.h"
#include "base/library_pages.h"

namespace lumaglot {

namespace {

using FilePointer = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;

// lttoolbox marks its current format with a four-byte header and a word of
// feature bits; older files start with the data at once.
std::uint64_t readFeatures(std::FILE* in, const char (&header)[4], std::uint64_t unknownFrom) {
  char found[4] = {};
  const long start = std::ftell(in);
  if (std::fread(found, 1, sizeof found, in) == sizeof found && std::memcmp(found, header, sizeof found) == 0) {
    const std::uint64_t features = read_le<std::uint64_t>(in);
    if (features >= unknownFrom) throw std::runtime_error("it has features this lttoolbox does not know");
    return features;
  }
  std::fseek(in, start, SEEK_SET);
  return 0;
}

std::uint32_t readCount(std::FILE* in, std::uint64_t limit, const char* what) {
  const std::uint64_t value = Compression::multibyte_read(in);
  if (std::feof(in) || std::ferror(in) || value > limit) {
    throw std::runtime_error(std::string("it ends early or has an impossible ") + what);
  }
  return static_cast<std::uint32_t>(value);
}

// The acceptor as read: per state its arcs, moves that read nothing
// (symbol 0) among them.
struct Graph {
  struct Arc {
    std::int32_t symbol;
    std::uint32_t target;
  };
  std::vector<std::uint32_t> firstArc;  // per state, its first arc; one more entry at the end
  std::vector<Arc> arcs;                // per state, sorted by symbol
  std::vector<bool> accepting;
};

// The states reachable from state 0, with the moves that read nothing folded
// into the arcs (each state gets the arcs and the acceptance of every state
// it reaches without reading), one after another in one array: a state is
// its offset, holding (arc count << 1 | accepting), then its (symbol,
// target offset) pairs by symbol. A step of the walk then touches one place.
std::vector<std::uint32_t> pack(const Graph& graph) {
  const std::size_t states = graph.accepting.size();
  constexpr std::uint32_t UNSEEN = UINT32_MAX;
  std::vector<std::uint32_t> order(states, UNSEEN);  // original state -> position
  std::vector<std::uint32_t> queue = {0};
  order[0] = 0;
  std::vector<std::uint32_t> stamp(states, UNSEEN);
  std::vector<std::uint32_t> closure;
  std::vector<Graph::Arc> folded;
  std::vector<std::uint32_t> begin = {0};
  std::vector<Graph::Arc> flat;
  std::vector<bool> accepting;
  for (std::size_t next = 0; next < queue.size(); ++next) {
    const std::uint32_t state = queue[next];
    closure.assign(1, state);
    stamp[state] = state;
    bool accepts = false;
    folded.clear();
    for (std::size_t i = 0; i < closure.size(); ++i) {
      const std::uint32_t s = closure[i];
      accepts = accepts || graph.accepting[s];
      for (std::uint32_t a = graph.firstArc[s]; a < graph.firstArc[s + 1]; ++a) {
        const Graph::Arc& arc = graph.arcs[a];
        if (arc.symbol != 0) {
          folded.push_back(arc);
        } else if (stamp[arc.target] != state) {
          stamp[arc.target] = state;
          closure.push_back(arc.target);
        }
      }
    }
    std::sort(folded.begin(), folded.end(), [](const Graph::Arc& a, const Graph::Arc& b) {
      return a.symbol != b.symbol ? a.symbol < b.symbol : a.target < b.target;
    });
    folded.erase(std::unique(folded.begin(), folded.end(),
                             [](const Graph::Arc& a, const Graph::Arc& b) {
                               return a.symbol == b.symbol && a.target == b.target;
                             }),
                 folded.end());
    for (const Graph::Arc& arc : folded) {
      if (order[arc.target] == UNSEEN) {
        order[arc.target] = static_cast<std::uint32_t>(queue.size());
        queue.push_back(arc.target);
      }
    }
    flat.insert(flat.end(), folded.begin(), folded.end());
    begin.push_back(static_cast<std::uint32_t>(flat.size()));
    accepting.push_back(accepts);
  }
  std::vector<std::uint32_t> offset(queue.size());
  std::uint64_t size = 0;
  for (std::size_t i = 0; i < queue.size(); ++i) {
    offset[i] = static_cast<std::uint32_t>(size);
    size += 1 + 2 * std::uint64_t{begin[i + 1] - begin[i]};
  }
  if (size > UINT32_MAX) throw std::runtime_error("it is too large");
  std::vector<std::uint32_t> packed;
  packed.reserve(static_cast<std::size_t>(size));
  for (std::size_t i = 0; i < queue.size(); ++i) {
    packed.push_back((begin[i + 1] - begin[i]) << 1 | (accepting[i] ? 1U : 0U));
    for (std::uint32_t a = begin[i]; a < begin[i + 1]; ++a) {
      packed.push_back(static_cast<std::uint32_t>(flat[a].symbol));
      packed.push_back(offset[order[flat[a].target]]);
    }
  }
  return packed;
}

}  // namespace

// The layout of lttoolbox's compiled transducers (TransExe::read): the
// letters, the alphabet of symbol pairs, then each section by name: initial
// state, final states (with weights when the section says so), and per state
// its arcs as increments of the pair code and of the target state.
AnalyserLexicon AnalyserLexicon::load(const std::filesystem::path& file) {
  FilePointer in(std::fopen(file.c_str(), "rb"), &std::fclose);
  if (!in) throw std::runtime_error("Could not open the Apertium analyser " + file.string() + ".");
  std::error_code sizeError;
  const std::uint64_t bytes = std::filesystem::file_size(file, sizeError);
  try {
    readFeatures(in.get(), HEADER_LTTOOLBOX, LTF_UNKNOWN);
    for (std::uint32_t letters = readCount(in.get(), bytes, "letter count"); letters > 0; --letters) {
      Compression::multibyte_read(in.get());
    }
    Alphabet alphabet;
    alphabet.read(in.get());
    Graph lexicon;
    lexicon.firstArc.push_back(0);
    lexicon.accepting.push_back(false);
    std::vector<Graph::Arc> startArcs;
    std::vector<std::vector<Graph::Arc>> sections;  // arcs of each section's states, targets already global
    std::vector<std::uint32_t> stateArcs;    // per state, its arc count
    std::uint32_t nextState = 1;
    for (std::uint32_t count = readCount(in.get(), bytes, "section count"); count > 0; --count) {
      Compression::string_read(in.get());
      const bool weighted = (readFeatures(in.get(), HEADER_TRANSDUCER, TDF_UNKNOWN) & TDF_WEIGHTS) != 0;
      const std::uint32_t initial = readCount(in.get(), bytes, "initial state");
      std::vector<std::uint32_t> finals;
      std::uint32_t final = 0;
      for (std::uint32_t n = readCount(in.get(), bytes, "final state count"); n > 0; --n) {
        final += readCount(in.get(), bytes, "final state");
        if (weighted) Compression::long_multibyte_read(in.get());
        finals.push_back(final);
      }
      const std::uint32_t states = readCount(in.get(), bytes, "state count");
      if (states == 0 || initial >= states) throw std::runtime_error("it has an impossible initial state");
      const std::uint32_t base = nextState;
      nextState += states;
      startArcs.push_back({.symbol = 0, .target = base + initial});
      lexicon.accepting.resize(nextState, false);
      for (const std::uint32_t f : finals) {
        if (f >= states) throw std::runtime_error("it has an impossible final state");
        lexicon.accepting[base + f] = true;
      }
      std::vector<Graph::Arc> local;
      for (std::uint32_t state = 0; state < states; ++state) {
        std::uint32_t pair = 0;
        const std::size_t before = local.size();
        for (std::uint32_t n = readCount(in.get(), bytes, "arc count"); n > 0; --n) {
          pair += readCount(in.get(), UINT32_MAX, "symbol");
          const std::uint64_t target = (std::uint64_t{state} + readCount(in.get(), UINT32_MAX, "target")) % states;
          if (weighted) Compression::long_multibyte_read(in.get());
          const std::int32_t input = alphabet.decode(static_cast<std::int32_t>(pair)).first;
          // Tags never start a surface form; a negative input is a tag.
          if (input >= 0) local.push_back({.symbol = input, .target = base + static_cast<std::uint32_t>(target)});
        }
        std::sort(local.begin() + static_cast<std::ptrdiff_t>(before), local.end(), [](const Graph::Arc& a, const Graph::Arc& b) {
          return a.symbol != b.symbol ? a.symbol < b.symbol : a.target < b.target;
        });
        local.erase(std::unique(local.begin() + static_cast<std::ptrdiff_t>(before), local.end(),
                                [](const Graph::Arc& a, const Graph::Arc& b) { return a.symbol == b.symbol && a.target == b.target; }),
                    local.end());
        stateArcs.push_back(static_cast<std::uint32_t>(local.size() - before));
      }
      sections.push_back(std::move(local));
    }
    std::size_t total = startArcs.size();
    for (const std::vector<Graph::Arc>& section : sections) total += section.size();
    lexicon.arcs.reserve(total);
    lexicon.firstArc.reserve(nextState + 1);
    lexicon.arcs.insert(lexicon.arcs.end(), startArcs.begin(), startArcs.end());
    lexicon.firstArc.push_back(static_cast<std::uint32_t>(lexicon.arcs.size()));
    for (std::vector<Graph::Arc>& section : sections) {
      lexicon.arcs.insert(lexicon.arcs.end(), section.begin(), section.end());
      std::vector<Graph::Arc>().swap(section);
    }
    std::uint32_t end = static_cast<std::uint32_t>(startArcs.size());
    for (const std::uint32_t n : stateArcs) lexicon.firstArc.push_back(end += n);
    return AnalyserLexicon(pack(lexicon));
  } catch (const std::exception& e) {
    throw std::runtime_error("Could not read the Apertium analyser " + file.string() + ": " + e.what() + ".");
  }
}

bool AnalyserLexicon::knows(std::u32string_view word) const {
  if (word.empty() || packed.empty()) return false;
  // Per thread, so that a walk allocates nothing once warm.
  thread_local std::vector<std::uint32_t> current;
  thread_local std::vector<std::uint32_t> next;
  current.assign(1, 0);
  for (const char32_t c : word) {
    const auto symbol = static_cast<std::int32_t>(c);
    const std::int32_t lower = u_tolower(symbol);
    next.clear();
    for (const std::uint32_t state : current) {
      const std::uint32_t* arcs = packed.data() + state + 1;
      const std::uint32_t count = packed[state] >> 1;
      for (const std::int32_t wanted : {symbol, lower}) {
        // Arcs are (symbol, target) pairs sorted by symbol: a binary search
        // over the pairs.
        std::uint32_t low = 0;
        std::uint32_t high = count;
        while (low < high) {
          const std::uint32_t middle = (low + high) / 2;
          if (static_cast<std::int32_t>(arcs[2 * middle]) < wanted) low = middle + 1; else high = middle;
        }
        for (; low < count && static_cast<std::int32_t>(arcs[2 * low]) == wanted; ++low) {
          const std::uint32_t target = arcs[2 * low + 1];
          if (std::find(next.begin(), next.end(), target) == next.end()) next.push_back(target);
        }
        if (lower == symbol) break;
      }
    }
    if (next.empty()) return false;
    current.swap(next);
  }
  return std::any_of(current.begin(), current.end(), [this](std::uint32_t s) { return (packed[s] & 1U) != 0; });
}

namespace {

// The analyser a mode's pipeline reads: the dictionary of its first lt-proc.
std::optional<std::filesystem::path> modeAnalyser(const std::filesystem::path& mode) {
  std::ifstream file(mode);
  std::stringstream text;
  text << file.rdbuf();
  if (!file) return std::nullopt;
  try {
    for (const ModeCommand& command : parseModeFile(text.str())) {
      if (command.empty() || std::filesystem::path(command.front()).filename() != "lt-proc") continue;
      if (command.size() < 2 || std::filesystem::path(command.back()).extension() != ".bin") return std::nullopt;
      return std::filesystem::path(command.back());
    }
  } catch (const std::runtime_error&) {
    // An unparsable mode names no analyser.
  }
  return std::nullopt;
}

// Languages whose analyser into Catalan is read beside the first one: on the
// catalogues it knows the common words that their Spanish pair's analyser
// lacks ("inválido"); for French and English it made Catalan texts theirs
// more often than it helped.
constexpr std::array<std::string_view, 2> WITH_CATALAN_ANALYSER = {"por", "ita"};

int targetPreference(const ModeName& name) {
  if (name.target.code == "spa") return 0;
  if (name.target.code == "eng") return 1;
  if (name.target.code == "cat") return 2;
  return 3;
}

}  // namespace

std::vector<LanguageAnalyser> chooseAnalysers(const std::map<std::string, std::filesystem::path>& modeFiles) {
  // Candidates per source language, best first: plain source before a
  // variant (oci before oci_aran), then by target, then by key.
  std::map<std::string, std::vector<std::tuple<bool, int, std::string>>> candidates;
  for (const auto& [key, path] : modeFiles) {
    const std::optional<ModeName> name = parseModeName(key);
    if (!name) continue;
    candidates[name->source.code].emplace_back(!name->source.variant.empty(), targetPreference(*name), key);
  }
  std::vector<LanguageAnalyser> chosen;
  for (auto& [code, modes] : candidates) {
    std::sort(modes.begin(), modes.end());
    const bool second = std::find(WITH_CATALAN_ANALYSER.begin(), WITH_CATALAN_ANALYSER.end(), code) !=
                        WITH_CATALAN_ANALYSER.end();
    std::optional<int> first;
    for (const auto& [variant, preference, key] : modes) {
      if (first && (variant || preference != 2 || *first == 2)) continue;
      if (const std::optional<std::filesystem::path> analyser = modeAnalyser(modeFiles.at(key))) {
        if (first && chosen.back().file == *analyser) continue;
        chosen.push_back({.language = clientCodeForApertiumCode(code), .file = *analyser});
        if (first || !second) break;
        first = preference;
      }
    }
  }
  return chosen;
}

void dropAnalyserLibraryPages() {
  dropLibraryPages({"liblttoolbox.so", "libicui18n.so", "libicuio.so", "libxml2.so"});
}

ApertiumWordLexicons::ApertiumWordLexicons(const std::vector<LanguageAnalyser>& analysers) {
  for (const LanguageAnalyser& analyser : analysers) {
    try {
      AnalyserLexicon lexicon = AnalyserLexicon::load(analyser.file);
      const auto known = std::find(codes.begin(), codes.end(), analyser.language);
      if (known != codes.end()) {
        lexicons[static_cast<std::size_t>(known - codes.begin())].push_back(std::move(lexicon));
      } else {
        codes.push_back(analyser.language);
        lexicons.emplace_back().push_back(std::move(lexicon));
      }
    } catch (const std::runtime_error&) {
      // The language is recognised without this analyser's words (by CLD2
      // alone when it has no other).
    }
  }
  // Loading leaves freed build arrays behind.
  malloc_trim(0);
  // The lexicons are ours now: lttoolbox is not needed until the next load.
  dropAnalyserLibraryPages();
}

ApertiumWordLexicons::~ApertiumWordLexicons() {
  std::vector<std::vector<AnalyserLexicon>>().swap(lexicons);
  malloc_trim(0);
}

bool ApertiumWordLexicons::knows(std::size_t index, std::u32string_view word) const {
  return index < lexicons.size() &&
         std::any_of(lexicons[index].begin(), lexicons[index].end(),
                     [word](const AnalyserLexicon& lexicon) { return lexicon.knows(word); });
}

struct AnalyserCache::Shared : IdleRelease<Shared> {
  struct Snapshot {
    std::uint64_t generation = 0;
    std::vector<LanguageAnalyser> analysers;
    std::shared_ptr<const ApertiumWordLexicons> lexicons;  // null when no analyser is installed
  };

  using IdleRelease::IdleRelease;

  // With loading held, once the lexicons have not been used for the idle time.
  void releaseIdle() { snapshot.store(nullptr); }

  std::atomic<std::shared_ptr<const Snapshot>> snapshot;
};

AnalyserCache::AnalyserCache(std::chrono::milliseconds idleTime) : shared(std::make_shared<Shared>(idleTime)) {}

AnalyserCache::~AnalyserCache() { shared->cancel(); }

std::shared_ptr<const WordLexicons> AnalyserCache::current(ModeIndex& index) {
  shared->touch();
  const std::uint64_t generation = index.currentCodes().generation;
  std::shared_ptr<const Shared::Snapshot> snapshot = shared->snapshot.load();
  if (snapshot && snapshot->generation == generation) return snapshot->lexicons;

  std::lock_guard lock(shared->loading);
  snapshot = shared->snapshot.load();
  ModeIndex::Files installed = index.currentFiles();
  if (snapshot && snapshot->generation == installed.generation) return snapshot->lexicons;
  std::vector<LanguageAnalyser> analysers = chooseAnalysers(installed.files);
  std::shared_ptr<const ApertiumWordLexicons> lexicons;
  // A rescan that changed no analyser keeps the loaded ones.
  if (snapshot && snapshot->analysers == analysers) {
    lexicons = snapshot->lexicons;
  } else if (!analysers.empty()) {
    lexicons = std::make_shared<const ApertiumWordLexicons>(analysers);
  }
  shared->snapshot.store(std::make_shared<const Shared::Snapshot>(
      Shared::Snapshot{.generation = installed.generation, .analysers = std::move(analysers), .lexicons = lexicons}));
  // The idle time runs from when the lexicons are ready: a slow load must
  // not make them idle at once.
  shared->touch();
  if (lexicons) Shared::armOnce(shared);
  return lexicons;
}

void AnalyserCache::release() {
  std::lock_guard lock(shared->loading);
  shared->snapshot.store(nullptr);
}

}  // namespace lumaglot
