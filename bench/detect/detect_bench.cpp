// Language recognition on the labelled set of bench/detect/labelled_set.py,
// CLD2 alone (the reference) beside lumaglot's recognizer, in one run:
//  - the share of texts whose `detected` is right, per language and bucket,
//    each text sent alone from "auto" as a batch of one (the batch fallback,
//    then the per-text choice, with the installed engine's pairs), to English,
//    or to Spanish where the language has no pair into English, and English
//    texts to Spanish; for languages without a pair, the share attributed to
//    an installed language; each against its target, met or not;
//  - the same shares weighted by how many people write each language (the
//    recognizer's priors): what a reader meets;
//  - for each miss, whether translating it as the language chosen gives the
//    same words as translating it as its own (through the installed Apertium
//    pairs, into English where both have a pair to it, else into Spanish),
//    whether the chosen language's analyser reads all of it (which every
//    miss of Galician and Catalan must), and whether its own language's
//    does (a miss whose own analyser lacks a word is a lexicon's gap, which
//    no prior mends);
//  - the cost per text of detectHypotheses, per bucket, as a ratio to CLD2;
//  - batches of 50 short texts (1-5 words) with a recognizer made per batch:
//    the time lumaglot adds per batch;
//  - long texts (13+ words, and paragraphs of ten of them): the ratio to CLD2;
//  - the proportional memory (PSS) of the default languages' analysers and of
//    the language model, loaded and after release, and their load time.
// Timings run in rounds, CLD2 and lumaglot alternating; a figure is the median
// over the rounds.
//
// Usage: detect_bench SET.tsv [rounds] [misses.tsv]
// Rounds 0: the accuracy table alone. With misses.tsv, lumaglot's wrong
// answers are written there (language, bucket, detected, text).
#include <malloc.h>

#include <algorithm>
#include <array>
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iomanip>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "apertium/apertium_analysers.h"
#include "apertium/apertium_engine.h"
#include "apertium/mode_index.h"
#include "base/task_pool.h"
#include "engine/translation_engine.h"
#include "lang/language_codes.h"
#include "lang/language_detection.h"
#include "lang/language_model.h"
#include "lang/language_recognizer.h"
#include "lang/pair_availability.h"
#include "lang/text_words.h"

namespace lumaglot {
namespace {

const std::vector<std::string> BUCKETS = {"1-2", "3-5", "6-12", "13+"};
// The least share right per bucket, by language: the most written languages
// must rarely lose a text to a neighbour; Galician and Catalan may give up
// texts that read as well in a more written language, and no more.
using BucketTargets = std::array<double, 4>;
const BucketTargets DEFAULT_TARGETS = {75, 95, 98, 99};
const std::map<std::string, BucketTargets> TARGETS = {
    {"en", {95, 95, 98, 99}},     {"es", {92, 98, 99.5, 99.5}}, {"fr", {90, 97, 99, 99}}, {"it", {90, 97, 99, 99}},
    {"pt", {90, 97, 99, 99}},     {"gl", {60, 85, 96, 98}},     {"ca", {60, 85, 96, 98}}};
// Languages whose misses must all read completely in the chosen language.
const std::set<std::string> MAY_GIVE_UP = {"gl", "ca"};
// Weighted by writers, per bucket; none beyond five words.
const std::map<std::string, double> WEIGHTED_TARGETS = {{"1-2", 97}, {"3-5", 99}};
constexpr double ATTRIBUTED_LIMIT = 5.0;
constexpr std::size_t BATCH_TEXTS = 50;
constexpr double BATCH_BUDGET_MS = 2.0;
constexpr double LONG_RATIO_BUDGET = 1.1;
constexpr double PSS_BUDGET_MB = 150.0;

struct Text {
  std::string language;
  std::string bucket;
  std::string text;
};

std::string unescape(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      const char c = s[++i];
      out.push_back(c == 'n' ? '\n' : c == 't' ? '\t' : c);
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// A text as the set writes it: one line, its breaks and tabs escaped.
std::string escaped(const std::string& s) {
  std::string out;
  for (const char c : s) {
    if (c == '\\' || c == '\n' || c == '\t') out.push_back('\\');
    out.push_back(c == '\n' ? 'n' : c == '\t' ? 't' : c);
  }
  return out;
}

std::vector<Text> readSet(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::vector<Text> texts;
  std::string line;
  while (std::getline(in, line)) {
    const std::size_t a = line.find('\t');
    const std::size_t b = line.find('\t', a + 1);
    if (a == std::string::npos || b == std::string::npos) continue;
    texts.push_back({line.substr(0, a), line.substr(a + 1, b - a - 1), unescape(line.substr(b + 1))});
  }
  return texts;
}

double pssMB() {
  std::ifstream in("/proc/self/smaps_rollup");
  std::string key;
  long kb = 0;
  while (in >> key) {
    if (key == "Pss:") {
      in >> kb;
      break;
    }
  }
  return static_cast<double>(kb) / 1024.0;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0.0 : values[values.size() / 2];
}

template <typename F>
double seconds(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// What translateBatch detects for a batch of this one text.
asio::awaitable<std::string> detectedAlone(std::string text, std::string toCode, LanguageRecognizer& recognizer) {
  AvailabilityMemo memo;
  const Language target{toCode};
  std::string fallback = isSameLang(toCode, "en") ? "ko" : "en";
  const std::optional<std::string> first =
      co_await firstInstalledSource(detectHypotheses(text, recognizer), toCode, target, std::nullopt, memo);
  if (first) fallback = *first;
  co_return co_await pickAutoSource(std::move(text), toCode, target, std::move(fallback), recognizer, memo);
}

std::string detected(const std::string& text, const std::string& toCode, LanguageRecognizer& recognizer) {
  return asio::co_spawn(taskPool(), detectedAlone(text, toCode, recognizer), asio::use_future).get();
}

struct Tally {
  int texts = 0;
  int right = 0;
  int attributed = 0;
  double percent(int n) const { return texts == 0 ? 0.0 : 100.0 * n / texts; }
};

// A text of an installed language given to another installed language.
struct Miss {
  std::string language;
  std::string bucket;
  std::string chosen;
  std::string text;
  bool readAll = false;      // the chosen language's analyser knows every word
  bool ownReadsAll = false;  // the text's own language's analyser knows every word
  bool sameWords = false;    // both translations give the same words
  bool compared = false;     // a pair from both languages to one target is installed
};

// The words of a translation, for comparing two of them: spacing aside.
std::string wordsOf(const std::string& text) {
  std::istringstream in(text);
  std::string word, out;
  while (in >> word) out += (out.empty() ? "" : " ") + word;
  return out;
}

// Translates each miss as its chosen language and as its own into a target
// both can reach (English, else Spanish; a text already in the target is
// its own translation), one session and one request list per pair.
void compareTranslations(ApertiumEngine& engine, std::vector<Miss>& misses) {
  auto reaches = [&](const std::string& from, const std::string& to) {
    return isSameLang(from, to) || engine.pairStatus({from}, {to}) == AvailabilityStatus::installed;
  };
  // (source, target) -> indices of the misses, and whether as the chosen language.
  std::map<std::pair<std::string, std::string>, std::vector<std::pair<std::size_t, bool>>> byPair;
  std::vector<std::array<std::string, 2>> translated(misses.size());
  for (std::size_t i = 0; i < misses.size(); ++i) {
    Miss& m = misses[i];
    for (const std::string to : {"en", "es"}) {
      if (!reaches(m.chosen, to) || !reaches(m.language, to)) continue;
      m.compared = true;
      for (const bool asChosen : {true, false}) {
        const std::string& from = asChosen ? m.chosen : m.language;
        if (isSameLang(from, to)) {
          translated[i][asChosen ? 0 : 1] = m.text;
        } else {
          byPair[{from, to}].push_back({i, asChosen});
        }
      }
      break;
    }
  }
  for (const auto& [pair, entries] : byPair) {
    std::vector<TranslationRequest> requests;
    for (const auto& entry : entries) requests.push_back({.sourceText = misses[entry.first].text});
    const std::shared_ptr<TranslationSession> session = engine.startSession({pair.first}, {pair.second});
    const std::vector<TranslationResponse> responses =
        asio::co_spawn(taskPool(), session->translations(std::move(requests)), asio::use_future).get();
    // One response per request, in the requests' order.
    for (std::size_t k = 0; k < entries.size() && k < responses.size(); ++k) {
      translated[entries[k].first][entries[k].second ? 0 : 1] = responses[k].targetText;
    }
  }
  for (std::size_t i = 0; i < misses.size(); ++i) {
    misses[i].sameWords = misses[i].compared && wordsOf(translated[i][0]) == wordsOf(translated[i][1]);
  }
}

std::string cell(double value, int width = 7) {
  std::ostringstream out;
  out << std::fixed << std::setprecision(1) << std::setw(width) << value;
  return out.str();
}

// Seconds per call of detectHypotheses over the texts, for each recognizer:
// the two take turns text by text, so both see the same load; the median
// over the rounds.
std::pair<double, double> costPerText(const std::vector<std::string>& texts, LanguageRecognizer& reference,
                                      LanguageRecognizer& ours, int rounds) {
  std::vector<double> a, b;
  std::size_t sink = 0;
  for (int round = 0; round < rounds; ++round) {
    double first = 0.0;
    double second = 0.0;
    bool referenceFirst = true;
    for (const std::string& t : texts) {
      // Who goes first alternates: the second finds the text in the cache.
      if (referenceFirst) first += seconds([&] { sink += detectHypotheses(t, reference).size(); });
      second += seconds([&] { sink += detectHypotheses(t, ours).size(); });
      if (!referenceFirst) first += seconds([&] { sink += detectHypotheses(t, reference).size(); });
      referenceFirst = !referenceFirst;
    }
    a.push_back(first);
    b.push_back(second);
  }
  if (sink == 1) std::cerr << "";
  const double n = static_cast<double>(std::max<std::size_t>(1, texts.size()));
  return {median(a) / n, median(b) / n};
}

int run(const std::string& setPath, int rounds, const std::string& missesPath) {
  const std::vector<Text> texts = readSet(setPath);
  auto engine = std::make_shared<ApertiumEngine>(taskPool().get_executor());
  installTranslationEngine(engine);

  // Memory and load time of the default languages' analysers, as the engine
  // would load them.
  malloc_trim(0);
  const double pssBefore = pssMB();
  ModeIndex index(defaultApertiumModesDirectory());
  const std::vector<LanguageAnalyser> analysers = chooseAnalysers(index.currentFiles().files);
  std::shared_ptr<const WordLexicons> lexicons;
  const double loadSeconds = seconds([&] { lexicons = std::make_shared<const ApertiumWordLexicons>(analysers); });
  const double pssLoaded = pssMB();
  lexicons.reset();
  const double pssReleased = pssMB();
  lexicons = std::make_shared<const ApertiumWordLexicons>(analysers);
  // The language model the same way, from a cache of its own.
  malloc_trim(0);
  const double pssBeforeModel = pssMB();
  LanguageModelCache modelCache;
  std::shared_ptr<const LanguageModel> model;
  const double modelSeconds = seconds([&] { model = modelCache.current(); });
  const double pssModel = pssMB() - pssBeforeModel;
  model.reset();
  modelCache.release();
  const double pssModelReleased = pssMB() - pssBeforeModel;
  std::set<std::string> installed(lexicons->languages().begin(), lexicons->languages().end());

  std::cout << "== bench/detect: " << texts.size() << " texts; analysers:";
  for (const LanguageAnalyser& a : analysers) std::cout << ' ' << a.language << '=' << a.file.filename().string();
  std::cout << "\n";

  std::unique_ptr<LanguageRecognizer> reference = makeLanguageRecognizer(nullptr);
  std::unique_ptr<LanguageRecognizer> ours = makeLanguageRecognizer(lexicons, languageModelCache().current());

  // Accuracy.
  std::ofstream missesFile;
  if (!missesPath.empty()) missesFile.open(missesPath);
  std::map<std::pair<std::string, std::string>, std::pair<Tally, Tally>> tallies;
  std::map<std::string, std::string> targets;
  std::vector<Miss> misses;  // lumaglot's, of installed languages to installed ones
  for (const Text& t : texts) {
    if (!targets.contains(t.language)) {
      std::string to = "en";
      if (t.language == "en") {
        to = "es";
      } else if (installed.contains(t.language) && engine->pairStatus({t.language}, {"en"}) != AvailabilityStatus::installed) {
        to = "es";
      }
      targets[t.language] = to;
    }
    const std::string& to = targets[t.language];
    auto& [byReference, byOurs] = tallies[{t.language, t.bucket}];
    for (auto [recognizer, tally] : {std::pair{reference.get(), &byReference}, std::pair{ours.get(), &byOurs}}) {
      const std::string d = detected(t.text, to, *recognizer);
      ++tally->texts;
      tally->right += isSameLang(d, t.language) ? 1 : 0;
      tally->attributed += installed.contains(d) ? 1 : 0;
      const bool wrong = installed.contains(t.language) ? !isSameLang(d, t.language) : installed.contains(d);
      if (recognizer != ours.get() || !wrong) continue;
      if (missesFile.is_open()) missesFile << t.language << '\t' << t.bucket << '\t' << d << '\t' << escaped(t.text) << '\n';
      if (installed.contains(t.language) && installed.contains(d)) {
        misses.push_back({.language = t.language, .bucket = t.bucket, .chosen = d, .text = t.text,
                          .readAll = lexiconReadsAll(*lexicons, d, t.text),
                          .ownReadsAll = lexiconReadsAll(*lexicons, t.language, t.text)});
      }
    }
  }
  compareTranslations(*engine, misses);
  std::vector<std::string> languages;
  for (const auto& [language, to] : targets) {
    if (language != "en" && installed.contains(language)) languages.push_back(language);
  }
  languages.insert(languages.begin(), "en");
  for (const auto& [language, to] : targets) {
    if (language != "en" && !installed.contains(language)) languages.push_back(language);
  }

  std::cout << "\nShare detected right (installed languages) or attributed to an installed language (others), %;"
               " CLD2 alone | lumaglot per bucket; * marks a target not met\n";
  std::cout << "lang  to  measure   ";
  for (const std::string& b : BUCKETS) std::cout << std::setw(16) << b;
  std::cout << "   texts  targets\n";
  int missed = 0;
  std::map<std::string, std::pair<double, double>> weightedSum;  // bucket -> CLD2, lumaglot
  std::map<std::string, double> weightTotal;
  for (const std::string& language : languages) {
    const bool hasPair = installed.contains(language);
    const BucketTargets& goal = TARGETS.contains(language) ? TARGETS.at(language) : DEFAULT_TARGETS;
    std::cout << std::left << std::setw(6) << language << std::setw(4) << targets[language]
              << std::setw(10) << (hasPair ? "right" : "attrib.") << std::right;
    int count = 0;
    for (std::size_t k = 0; k < BUCKETS.size(); ++k) {
      const std::string& b = BUCKETS[k];
      const auto& [r, o] = tallies[{language, b}];
      count += o.texts;
      const double rv = hasPair ? r.percent(r.right) : r.percent(r.attributed);
      const double ov = hasPair ? o.percent(o.right) : o.percent(o.attributed);
      const bool met = o.texts == 0 || (hasPair ? ov >= goal[k] : ov <= ATTRIBUTED_LIMIT);
      if (!met) ++missed;
      std::cout << cell(rv) << " |" << cell(ov, 6) << (met ? ' ' : '*');
      if (hasPair && o.texts > 0) {
        const double w = languageWriters(language);
        weightedSum[b].first += w * rv;
        weightedSum[b].second += w * ov;
        weightTotal[b] += w;
      }
    }
    std::cout << std::setw(8) << count << "  ";
    if (hasPair) {
      for (std::size_t k = 0; k < goal.size(); ++k) std::cout << (k ? "/" : ">= ") << goal[k];
    } else {
      std::cout << "<= " << ATTRIBUTED_LIMIT;
    }
    std::cout << "\n";
  }
  std::cout << "weighted  right   ";
  for (const std::string& b : BUCKETS) {
    const double total = weightTotal[b] > 0 ? weightTotal[b] : 1.0;
    const double rv = weightedSum[b].first / total;
    const double ov = weightedSum[b].second / total;
    const bool met = !WEIGHTED_TARGETS.contains(b) || ov >= WEIGHTED_TARGETS.at(b);
    if (!met) ++missed;
    std::cout << cell(rv) << " |" << cell(ov, 6) << (met ? ' ' : '*');
  }
  std::cout << "          >= 97/99/-/-\n";
  std::cout << "(weighted: each installed language by how many people write it, "
               "as the recognizer's priors count them)\n";

  // The misses, by what they change for a reader.
  std::cout << "\nlumaglot's misses to another installed language, per bucket: misses / same words translated as the"
               " chosen language / read completely by its analyser / by their own language's\n";
  std::map<std::pair<std::string, std::string>, std::array<int, 4>> missCounts;
  for (const Miss& m : misses) {
    std::array<int, 4>& c = missCounts[{m.language, m.bucket}];
    ++c[0];
    c[1] += m.sameWords ? 1 : 0;
    c[2] += m.readAll ? 1 : 0;
    c[3] += m.ownReadsAll ? 1 : 0;
  }
  int unreadMisses = 0;
  for (const std::string& language : languages) {
    if (!installed.contains(language)) continue;
    std::cout << std::left << std::setw(6) << language << std::right;
    int unread = 0;
    for (const std::string& b : BUCKETS) {
      const std::array<int, 4>& c = missCounts[{language, b}];
      unread += c[0] - c[2];
      std::ostringstream entry;
      entry << c[0] << "/" << c[1] << "/" << c[2] << "/" << c[3];
      std::cout << std::setw(16) << entry.str();
    }
    if (MAY_GIVE_UP.contains(language)) {
      const bool met = unread == 0;
      if (!met) {
        ++missed;
        unreadMisses += unread;
      }
      std::cout << "   every miss read completely: " << (met ? "met" : "NOT MET (" + std::to_string(unread) + ")");
    }
    std::cout << "\n";
  }
  int compared = 0, same = 0;
  for (const Miss& m : misses) {
    compared += m.compared ? 1 : 0;
    same += m.sameWords ? 1 : 0;
  }
  std::cout << "of " << misses.size() << " misses, " << compared << " translated both ways, " << same
            << " to the same words (these change nothing for the reader)\n";
  std::cout << "targets: " << (missed == 0 ? "all met" : std::to_string(missed) + " NOT MET") << "\n";
  if (rounds <= 0) return missed == 0 ? 0 : 1;

  // Cost per text.
  std::map<std::string, std::vector<std::string>> byBucket;
  for (const Text& t : texts) byBucket[t.bucket].push_back(t.text);
  std::cout << "\nCost of detectHypotheses per text, microseconds: CLD2 alone | lumaglot (ratio)\n";
  for (const std::string& b : BUCKETS) {
    const auto [r, o] = costPerText(byBucket[b], *reference, *ours, rounds);
    std::cout << std::setw(6) << b << cell(r * 1e6, 9) << " |" << cell(o * 1e6, 8) << "  (" << std::setprecision(2)
              << std::fixed << o / r << "x)\n";
  }

  // Batches of 50 short texts, a recognizer made per batch as translateBatch does.
  std::vector<std::string> shortTexts = byBucket["1-2"];
  shortTexts.insert(shortTexts.end(), byBucket["3-5"].begin(), byBucket["3-5"].end());
  std::sort(shortTexts.begin(), shortTexts.end(), [](const std::string& a, const std::string& b) {
    return std::hash<std::string>{}(a) < std::hash<std::string>{}(b);  // mixed languages and lengths
  });
  const std::size_t batches = shortTexts.size() / BATCH_TEXTS;
  std::vector<double> referenceBatch, oursBatch;
  std::size_t sink = 0;
  auto batchesOf = [&](const std::function<std::unique_ptr<LanguageRecognizer>()>& make) {
    return seconds([&] {
      for (std::size_t i = 0; i < batches; ++i) {
        const std::unique_ptr<LanguageRecognizer> recognizer = make();
        for (std::size_t j = 0; j < BATCH_TEXTS; ++j) sink += detectHypotheses(shortTexts[i * BATCH_TEXTS + j], *recognizer).size();
      }
    }) / static_cast<double>(batches);
  };
  for (int round = 0; round < rounds; ++round) {
    referenceBatch.push_back(batchesOf([] { return makeLanguageRecognizer(nullptr); }));
    // As the product makes it: the engine's snapshot, loaded on the first batch.
    oursBatch.push_back(batchesOf([] { return makeLanguageRecognizer(); }));
  }
  const double batchReference = median(referenceBatch) * 1e3;
  const double batchOurs = median(oursBatch) * 1e3;

  // Long texts: the 13+ bucket, and paragraphs of ten of its texts of one language.
  std::map<std::string, std::vector<std::string>> longByLanguage;
  for (const Text& t : texts) {
    if (t.bucket == "13+") longByLanguage[t.language].push_back(t.text);
  }
  std::vector<std::string> paragraphs;
  for (const auto& [language, list] : longByLanguage) {
    for (std::size_t i = 0; i + 10 <= list.size(); i += 10) {
      std::string p;
      for (std::size_t j = i; j < i + 10; ++j) p += list[j] + "\n";
      paragraphs.push_back(p);
    }
  }
  const auto [longReference, longOurs] = costPerText(byBucket["13+"], *reference, *ours, rounds);
  const auto [paragraphReference, paragraphOurs] = costPerText(paragraphs, *reference, *ours, rounds);


  std::cout << "\nBatches of " << BATCH_TEXTS << " short texts (1-5 words): CLD2 alone " << std::setprecision(3)
            << batchReference << " ms, lumaglot " << batchOurs << " ms: +" << batchOurs - batchReference
            << " ms per batch (budget +" << BATCH_BUDGET_MS << " ms) "
            << (batchOurs - batchReference <= BATCH_BUDGET_MS ? "met" : "MISSED") << "\n";
  std::cout << "Long texts, 13+ words (" << byBucket["13+"].size() << "): " << std::setprecision(2)
            << longOurs / longReference << "x CLD2 alone; paragraphs of ten (" << paragraphs.size()
            << ", about " << (paragraphs.empty() ? 0 : paragraphs.front().size()) << " bytes): "
            << paragraphOurs / paragraphReference << "x (budget " << LONG_RATIO_BUDGET << "x) "
            << (paragraphOurs / paragraphReference <= LONG_RATIO_BUDGET ? "met" : "MISSED") << "\n";
  const double pssData = pssLoaded - pssBefore + pssModel;
  std::cout << "Recognizer data of the default languages: analysers " << std::setprecision(1) << pssLoaded - pssBefore
            << " MB + language model " << pssModel << " MB = " << pssData << " MB PSS loaded (budget " << PSS_BUDGET_MB
            << " MB) " << (pssData <= PSS_BUDGET_MB ? "met" : "MISSED") << ", "
            << pssReleased - pssBefore + pssModelReleased << " MB after release; loaded in " << std::setprecision(0)
            << loadSeconds * 1e3 << " + " << modelSeconds * 1e3 << " ms\n";
  return missed == 0 ? 0 : 1;
}

}  // namespace
}  // namespace lumaglot

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: detect_bench SET.tsv [rounds] [misses.tsv]\n";
    return 2;
  }
  try {
    return lumaglot::run(argv[1], argc > 2 ? std::atoi(argv[2]) : 3, argc > 3 ? argv[3] : "");
  } catch (const std::exception& e) {
    std::cerr << "detect_bench: " << e.what() << "\n";
    return 2;
  }
}
