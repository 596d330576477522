// The test translation mode and auto batches with the real engine: Apertium
// pairs and CLD2, as set up on this machine (eng-spa and eng-cat).
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "apertium/apertium_engine.h"
#include "apertium/mode_file.h"
#include "apertium/mode_index.h"
#include "base/bridge_error.h"
#include "base/task_pool.h"
#include "engine/translation_engine.h"
#include "lang/language_recognizer.h"
#include "service/batch_translation.h"
#include "sessions/session_cache.h"
#include "tests/apertium/process_probes.h"
#include "tests/support/run_coroutine.h"
#include "tests/support/run_process.h"
#include "tests/support/scripted_engine.h"
#include "wire/html_fragment.h"

namespace lumaglot {
namespace {

using Texts = std::vector<std::string>;

ProcessResult runTestTranslation(const Texts& arguments, const EnvironmentChanges& env = {}) {
  Texts command{LUMAGLOT_BINARY, "--test"};
  command.insert(command.end(), arguments.begin(), arguments.end());
  return runProcess(command, env);
}

TEST(TestTranslationMode, PrintsTheResultJSONAndExitsZero) {
  const ProcessResult run = runTestTranslation({"Hello, my friend.", "en", "es"});
  ASSERT_FALSE(run.timedOut);
  EXPECT_EQ(run.exitStatus, 0) << run.standardError;
  EXPECT_EQ(run.standardOutput,
            "{\"translations\":[\"Hola, mi amigo.\"],\"detected\":[\"en\"],\"strategy\":\"highFidelity\","
            "\"engine\":\"apple-translation\"}\n");
  EXPECT_EQ(run.standardError, "");
}

TEST(TestTranslationMode, UnsupportedPairIsAnErrorLineAndExitOne) {
  const ProcessResult run = runTestTranslation({"hello", "en", "ko"});
  ASSERT_FALSE(run.timedOut);
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_EQ(run.standardOutput, "");
  EXPECT_EQ(run.standardError,
            "ERROR: " + BridgeError::unsupportedPair("en", "ko").errorDescription() + "\n");
}

TEST(TestTranslationMode, CataloguePairWithoutItsModeIsNotInstalled) {
  // A modes directory with nothing installed: eng-spa is only in the catalogue.
  const std::filesystem::path modes =
      std::filesystem::temp_directory_path() / ("lumaglot-no-modes-" + std::to_string(::getpid()));
  std::filesystem::create_directories(modes);
  const ProcessResult run =
      runTestTranslation({"hello", "en", "es"}, {{"LUMAGLOT_APERTIUM_MODES", modes.string()}});
  std::filesystem::remove_all(modes);
  ASSERT_FALSE(run.timedOut);
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_EQ(run.standardOutput, "");
  EXPECT_EQ(run.standardError, "ERROR: " + BridgeError::notInstalled("en", "es").errorDescription() + "\n");
}

// The product's own engine and recognizer, and an empty shared cache.
class RealEngineBatch : public testing::Test {
 protected:
  // The engine goes with the test: kept until the process ends, its strands
  // would outlive the task pool's services they belong to.
  RestoreProductEngines restore;
  void SetUp() override {
    installTranslationEngine(std::make_shared<ApertiumEngine>(taskPool().get_executor()));
    installLanguageRecognizerFactory(nullptr);
    runOnPool(SessionCache::shared().clear());
  }
  void TearDown() override { runOnPool(SessionCache::shared().clear()); }

  static TranslateResponsePayload translate(Texts texts, std::string from, std::string to,
                                            std::string strategy = "highFidelity", std::string format = "text") {
    return runOnPool(appleTranslateBatch(std::move(texts), std::move(from), std::move(to), std::move(strategy),
                                         std::move(format)));
  }
};

struct HTMLDirection {
  const char* from;
  const char* to;
  Texts fragments;
  Texts expected;  // a piece of each translation that shows the words moved with their element
};
void PrintTo(const HTMLDirection& row, std::ostream* out) { *out << row.from << "->" << row.to; }

class RealEngineHTMLBatch : public RealEngineBatch, public testing::WithParamInterface<HTMLDirection> {};

// Through the product's pipelines (null-flushed, several at once) and, for
// fr -> en, a route through Catalan.
TEST_P(RealEngineHTMLBatch, KeepsEveryTagAndMovesElementsWithTheirWords) {
  const HTMLDirection& row = GetParam();
  const auto result = translate(row.fragments, row.from, row.to, "highFidelity", "html");
  ASSERT_EQ(result.translations.size(), row.fragments.size());
  for (std::size_t i = 0; i < row.fragments.size(); ++i) {
    const std::string& output = result.translations[i];
    EXPECT_TRUE(holdsSameTags(parseHTMLFragment(row.fragments[i]), output)) << output;
    EXPECT_NE(output.find(row.expected[i]), std::string::npos) << row.fragments[i] << " -> " << output;
  }
}
INSTANTIATE_TEST_SUITE_P(Pairs, RealEngineHTMLBatch, testing::Values(
    HTMLDirection{"en", "es",
                  {"The <b>big</b> house and the <i>red</i> car.", "I see the <x1>red</x1> <x2>car</x2>.",
                   "A <b>very <i>big</i></b> dog.<br>Next line.", "<img src=\"a.png\" alt=\"a > b\"><br>",
                   "<a title=\"l'été &quot;x&quot;\" href=\"/a?b=1&amp;c=2\">the red house</a> &amp; caf&eacute;",
                   // The engine sets the image after the link's end; it goes back inside.
                   "See <a href=\"x\">the red house<img src=\"i\"></a> now.",
                   // "would like" is one word in Spanish: the sentence stays whole, <b> empty.
                   "I <b>would</b> like a cup of coffee.",
                   "The package <code>python<em>X</em>.<em>Y</em></code> is big."},
                  {"casa <b>grande</b>", "<x2>coche</x2> <x1>rojo</x1>", "<i>grande</i></b>.<br>",
                   "<img src=\"a.png\" alt=\"a > b\"><br>", "casa roja</a>", "casa roja<img src=\"i\"></a>",
                   "Me gustaría una taza de café.", "<code>python<em>X</em>.<em>Y</em></code>"}},
    HTMLDirection{"es", "en",
                  {"La <b>casa</b> es <i>roja</i>.", "Veo el <x1>coche</x1> <x2>rojo</x2>.", "Solo texto aquí."},
                  {"<b>house</b> is <i>red</i>", "<x2>red</x2> <x1>car</x1>", "text"}},
    HTMLDirection{"es", "ca",
                  {"La casa es <i>roja</i> y el perro es <a href=\"x\">muy grande</a>."},
                  {"<a href=\"x\">molt gran</a>"}},
    HTMLDirection{"ca", "es",
                  {"La casa <b>vermella</b> i el <i>gos</i> gran."}, {"<b>roja</b>"}},
    HTMLDirection{"fr", "en", {"Le <b>chat</b> est <i>noir</i>."}, {"<b>cat</b> is <i>black</i>"}}),
    [](const auto& info) { return std::string(info.param.from) + "_" + info.param.to; });

const Texts ENGLISH{"The weather is very nice today and I want to go for a walk in the park.",
                    "My brother bought a new car last week and he drives it to work every day."};
const Texts SPANISH{"Hoy hace muy buen tiempo y quiero dar un paseo por el parque con mis amigos.",
                    "Mi hermano compró un coche nuevo la semana pasada y lo conduce al trabajo."};

TEST_F(RealEngineBatch, AutoBatchTranslatesOnlyTheTextsNotInTheTarget) {
  const Texts texts{ENGLISH[0], SPANISH[0], ENGLISH[1], SPANISH[1]};
  const auto result = translate(texts, "auto", "es");
  EXPECT_EQ(result.detected, (Texts{"en", "es", "en", "es"}));
  ASSERT_EQ(result.translations.size(), 4u);
  EXPECT_EQ(result.translations[1], SPANISH[0]);
  EXPECT_EQ(result.translations[3], SPANISH[1]);
  // Each English text in its own place: the same as translating it alone.
  EXPECT_EQ(result.translations[0], translate({ENGLISH[0]}, "en", "es").translations.at(0));
  EXPECT_EQ(result.translations[2], translate({ENGLISH[1]}, "en", "es").translations.at(0));
  EXPECT_NE(result.translations[0], ENGLISH[0]);
  EXPECT_EQ(result.translations[0].find("parque") != std::string::npos, true) << result.translations[0];
  EXPECT_EQ(result.strategy, "highFidelity");
  EXPECT_EQ(result.engine, "apple-translation");
}

// This machine has no pair from ko, the fallback towards English: texts
// without a letter must not reach one.
TEST_F(RealEngineBatch, TextsWithoutALetterComeBackAsTheyAreBesideTranslatedOnes) {
  const auto result = translate({SPANISH[0], ".", "See the manual.", "(5),"}, "auto", "en");
  // The batch's fallback, from its sample's Spanish.
  EXPECT_EQ(result.detected, (Texts{"es", "es", result.detected.at(2), "es"}));
  ASSERT_EQ(result.translations.size(), 4u);
  EXPECT_EQ(result.translations[0], translate({SPANISH[0]}, "es", "en").translations.at(0));
  EXPECT_NE(result.translations[0].find("park"), std::string::npos) << result.translations[0];
  EXPECT_EQ(result.translations[1], ".");
  EXPECT_EQ(result.translations[3], "(5),");
  // A sample in nothing but the target: the fallback is the default ko.
  const auto alone = translate({"See the manual.", "."}, "auto", "en");
  EXPECT_EQ(alone.detected.at(1), "ko");
  EXPECT_EQ(alone.translations.at(1), ".");
}

// Three pairs under three strategy names are nine keys for eight places, so
// workers are evicted while other batches still use them.
TEST_F(RealEngineBatch, ConcurrentBatchesOverThreePairsWithEvictionsAllAnswerRight) {
  struct Job {
    std::string from;
    std::string to;
    Texts texts;
  };
  const std::vector<Job> kinds{{"en", "es", ENGLISH}, {"es", "en", SPANISH}, {"en", "ca", ENGLISH}};
  std::map<std::pair<std::string, std::string>, Texts> expected;
  for (const Job& job : kinds) expected[{job.from, job.to}] = translate(job.texts, job.from, job.to).translations;
  runOnPool(SessionCache::shared().clear());

  const Texts strategies{"highFidelity", "lowLatency", "default"};
  std::vector<std::future<TranslateResponsePayload>> running;
  std::vector<const Job*> jobs;
  for (int i = 0; i < 36; ++i) {
    const Job& job = kinds[static_cast<std::size_t>(i) % kinds.size()];
    const std::string& strategy = strategies[static_cast<std::size_t>(i / 3) % strategies.size()];
    running.push_back(asio::co_spawn(taskPool(), appleTranslateBatch(job.texts, job.from, job.to, strategy),
                                     asio::use_future));
    jobs.push_back(&job);
  }
  for (std::size_t i = 0; i < running.size(); ++i) {
    const TranslateResponsePayload result = running[i].get();
    EXPECT_EQ(result.translations, (expected[{jobs[i]->from, jobs[i]->to}])) << "batch " << i;
  }
  EXPECT_EQ(runOnPool(SessionCache::shared().keys()).size(), 8u);
}


// The programs of one pipeline of the installed mode.
std::size_t programsOfMode(const std::string& source, const std::string& target) {
  const std::optional<std::filesystem::path> mode = ModeIndex(defaultApertiumModesDirectory()).find(source, target);
  if (!mode) return 0;
  std::ifstream file(*mode);
  std::stringstream text;
  text << file.rdbuf();
  return withWordBoundBlanks(parseModeFile(text.str())).size();
}

// Strategy names are cache keys, not pipelines: every key of one pair holds a
// handle on the pair's one session (here of one pipeline).
TEST_F(RealEngineBatch, EightStrategyTextsForOnePairLeaveOneSetOfPipelines) {
  using testing_support::probes::childProcesses;
  using testing_support::probes::eventually;
  ASSERT_TRUE(eventually([] { return childProcesses().empty(); })) << "an earlier test's programs still run";
  const Texts strategies{"highFidelity", "lowLatency", "a", "b", "c", "d", "e", "f"};
  const Texts expected = translate({ENGLISH[0]}, "en", "es").translations;
  runOnPool(SessionCache::shared().clear());
  std::vector<std::future<TranslateResponsePayload>> running;
  for (const std::string& strategy : strategies) {
    running.push_back(
        asio::co_spawn(taskPool(), appleTranslateBatch({ENGLISH[0]}, "en", "es", strategy), asio::use_future));
  }
  for (std::future<TranslateResponsePayload>& batch : running) EXPECT_EQ(batch.get().translations, expected);
  EXPECT_EQ(runOnPool(SessionCache::shared().keys()).size(), strategies.size());
  const std::size_t programs = programsOfMode("en", "es");
  ASSERT_GE(programs, 5u);
  // A second session would still run: its worker holds it under its key.
  EXPECT_EQ(childProcesses().size(), programs);
}

// Two batches at once for a pair nobody has asked for yet, under two keys:
// the second waits for the first one's start and both hold the same session.
TEST_F(RealEngineBatch, TwoConcurrentFirstRequestsForANewPairStartItOnce) {
  using testing_support::probes::childProcesses;
  using testing_support::probes::eventually;
  ASSERT_TRUE(eventually([] { return childProcesses().empty(); })) << "an earlier test's programs still run";
  auto first = asio::co_spawn(taskPool(), appleTranslateBatch({ENGLISH[0]}, "en", "ca", "highFidelity"),
                              asio::use_future);
  auto second = asio::co_spawn(taskPool(), appleTranslateBatch({ENGLISH[1]}, "en", "ca", "lowLatency"),
                               asio::use_future);
  EXPECT_EQ(first.get().translations, translate({ENGLISH[0]}, "en", "ca").translations);
  EXPECT_EQ(second.get().translations.size(), 1u);
  std::set<const TranslationSession*> sessions;
  for (const std::string& key : runOnPool(SessionCache::shared().keys())) {
    sessions.insert(runOnPool(SessionCache::shared().get(key))->session.get());
  }
  EXPECT_EQ(sessions.size(), 1u);
  EXPECT_EQ(childProcesses().size(), programsOfMode("en", "ca"));
}

}  // namespace
}  // namespace lumaglot
