#include "apertium/apertium_analysers.h"

#include <malloc.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <asio/steady_timer.hpp>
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
#include "base/task_pool.h"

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
    AnalyserLexicon lexicon;
    lexicon.firstArc.push_back(0);
    lexicon.accepting.push_back(false);
    std::vector<Arc> startArcs;
    std::vector<std::vector<Arc>> sections;  // arcs of each section's states, targets already global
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
      std::vector<Arc> local;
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
        std::sort(local.begin() + static_cast<std::ptrdiff_t>(before), local.end(), [](const Arc& a, const Arc& b) {
          return a.symbol != b.symbol ? a.symbol < b.symbol : a.target < b.target;
        });
        local.erase(std::unique(local.begin() + static_cast<std::ptrdiff_t>(before), local.end(),
                                [](const Arc& a, const Arc& b) { return a.symbol == b.symbol && a.target == b.target; }),
                    local.end());
        stateArcs.push_back(static_cast<std::uint32_t>(local.size() - before));
      }
      sections.push_back(std::move(local));
    }
    std::size_t total = startArcs.size();
    for (const std::vector<Arc>& section : sections) total += section.size();
    lexicon.arcs.reserve(total);
    lexicon.firstArc.reserve(nextState + 1);
    lexicon.arcs.insert(lexicon.arcs.end(), startArcs.begin(), startArcs.end());
    lexicon.firstArc.push_back(static_cast<std::uint32_t>(lexicon.arcs.size()));
    for (std::vector<Arc>& section : sections) {
      lexicon.arcs.insert(lexicon.arcs.end(), section.begin(), section.end());
      std::vector<Arc>().swap(section);
    }
    std::uint32_t end = static_cast<std::uint32_t>(startArcs.size());
    for (const std::uint32_t n : stateArcs) lexicon.firstArc.push_back(end += n);
    return lexicon;
  } catch (const std::exception& e) {
    throw std::runtime_error("Could not read the Apertium analyser " + file.string() + ": " + e.what() + ".");
  }
}

void AnalyserLexicon::step(std::uint32_t state, std::int32_t symbol, std::vector<std::uint32_t>& into) const {
  const Arc* begin = arcs.data() + firstArc[state];
  const Arc* end = arcs.data() + firstArc[state + 1];
  const Arc* arc = std::lower_bound(begin, end, symbol, [](const Arc& a, std::int32_t s) { return a.symbol < s; });
  for (; arc != end && arc->symbol == symbol; ++arc) {
    if (std::find(into.begin(), into.end(), arc->target) == into.end()) into.push_back(arc->target);
  }
}

void AnalyserLexicon::closeOverEmptyMoves(std::vector<std::uint32_t>& states) const {
  for (std::size_t i = 0; i < states.size(); ++i) {
    const std::uint32_t state = states[i];
    for (std::uint32_t a = firstArc[state]; a < firstArc[state + 1] && arcs[a].symbol == 0; ++a) {
      if (std::find(states.begin(), states.end(), arcs[a].target) == states.end()) states.push_back(arcs[a].target);
    }
  }
}

bool AnalyserLexicon::knows(std::u32string_view word) const {
  if (word.empty() || arcs.empty()) return false;
  // Per thread, so that a walk allocates nothing once warm.
  thread_local std::vector<std::uint32_t> current;
  thread_local std::vector<std::uint32_t> next;
  current.assign(1, 0);
  closeOverEmptyMoves(current);
  for (const char32_t c : word) {
    const auto symbol = static_cast<std::int32_t>(c);
    const std::int32_t lower = u_tolower(symbol);
    next.clear();
    for (const std::uint32_t state : current) {
      step(state, symbol, next);
      if (lower != symbol) step(state, lower, next);
    }
    if (next.empty()) return false;
    closeOverEmptyMoves(next);
    current.swap(next);
  }
  return std::any_of(current.begin(), current.end(), [this](std::uint32_t s) { return accepting[s]; });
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
    for (const auto& [variant, preference, key] : modes) {
      if (const std::optional<std::filesystem::path> analyser = modeAnalyser(modeFiles.at(key))) {
        chosen.push_back({.language = clientCodeForApertiumCode(code), .file = *analyser});
        break;
      }
    }
  }
  return chosen;
}

ApertiumWordLexicons::ApertiumWordLexicons(const std::vector<LanguageAnalyser>& analysers) {
  for (const LanguageAnalyser& analyser : analysers) {
    try {
      lexicons.push_back(AnalyserLexicon::load(analyser.file));
      codes.push_back(analyser.language);
    } catch (const std::runtime_error&) {
      // The language is recognised without word evidence, by CLD2 alone.
    }
  }
  // Loading leaves freed build arrays behind.
  malloc_trim(0);
}

ApertiumWordLexicons::~ApertiumWordLexicons() {
  std::vector<AnalyserLexicon>().swap(lexicons);
  malloc_trim(0);
}

bool ApertiumWordLexicons::knows(std::size_t index, std::u32string_view word) const {
  return index < lexicons.size() && lexicons[index].knows(word);
}

struct AnalyserCache::Shared {
  struct Snapshot {
    std::uint64_t generation = 0;
    std::vector<LanguageAnalyser> analysers;
    std::shared_ptr<const ApertiumWordLexicons> lexicons;  // null when no analyser is installed
  };

  explicit Shared(std::chrono::milliseconds idleTime) : idleTime(idleTime) {}

  const std::chrono::milliseconds idleTime;
  std::atomic<std::shared_ptr<const Snapshot>> snapshot;
  std::atomic<std::chrono::steady_clock::rep> lastUse{0};
  std::mutex loading;  // held while loading, and by the idle timer's state
  // The pending wait owns its timer, so that a timer never outlives the
  // executor's context (the process engine may be destroyed after the pool).
  std::weak_ptr<asio::steady_timer> timer;  // guarded by loading

  void touch() {
    lastUse.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  }
  std::chrono::steady_clock::time_point lastUsed() const {
    return std::chrono::steady_clock::time_point(
        std::chrono::steady_clock::duration(lastUse.load(std::memory_order_relaxed)));
  }

  // With loading held.
  static void arm(const std::shared_ptr<Shared>& self, std::chrono::steady_clock::time_point at) {
    auto timer = std::make_shared<asio::steady_timer>(taskPool().get_executor(), at);
    self->timer = timer;
    timer->async_wait([timer, weak = std::weak_ptr<Shared>(self)](const std::error_code& error) {
      if (error) return;
      if (const std::shared_ptr<Shared> alive = weak.lock()) expire(alive);
    });
  }

  static void expire(const std::shared_ptr<Shared>& self) {
    std::lock_guard lock(self->loading);
    self->timer.reset();
    const auto due = self->lastUsed() + self->idleTime;
    if (std::chrono::steady_clock::now() < due) {
      arm(self, due);
      return;
    }
    self->snapshot.store(nullptr);
  }
};

AnalyserCache::AnalyserCache(std::chrono::milliseconds idleTime) : shared(std::make_shared<Shared>(idleTime)) {}

AnalyserCache::~AnalyserCache() {
  std::lock_guard lock(shared->loading);
  if (const std::shared_ptr<asio::steady_timer> timer = shared->timer.lock()) timer->cancel();
}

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
  if (lexicons && shared->timer.expired()) Shared::arm(shared, shared->lastUsed() + shared->idleTime);
  return lexicons;
}

void AnalyserCache::release() {
  std::lock_guard lock(shared->loading);
  shared->snapshot.store(nullptr);
}

}  // namespace lumaglot
