#include "apertium/pair_routes.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "apertium/apertium_engine.h"
#include "base/task_pool.h"
#include "tests/apertium/modes_directory.h"

namespace lumaglot {
namespace {

// A modes directory of its own per test, with the modes a real install of
// Debian's pairs has around Spanish, Catalan and English.
class Routes : public testing_support::ModesDirectoryTest {
 protected:
  void SetUp() override {
    ModesDirectoryTest::SetUp();
    for (const char* stem : {"eng-spa", "spa-eng", "eng-cat", "cat-eng", "fr-es", "es-fr", "es-pt", "es-pt_BR",
                             "pt-es", "fra-cat", "cat-fra", "spa-cat", "cat-spa", "en-gl", "gl-en", "es-gl",
                             "gl-es", "ro-es", "oc-es", "es-oc", "ita-cat", "cat-ita", "spa-ita", "ita-spa",
                             // Basque to German only through French or Italian.
                             "eus-ita", "ita-deu", "eus-fra", "fra-deu"}) {
      addMode(stem);
    }
  }

  // "fr-es.mode+es-pt_BR.mode" for a route, "" for none.
  std::string route(const std::string& source, const std::string& target) {
    ApertiumEngine engine(taskPool().get_executor(), directory);
    std::string text;
    for (const auto& step : engine.installedRoute({source}, {target})) {
      if (!text.empty()) text += "+";
      text += step.leg.filename().string();
    }
    return text;
  }

};

TEST_F(Routes, DirectModesWinThenEnglishSpanishCatalanThenOthersByCode) {
  struct Case {
    const char* source;
    const char* target;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"en", "es", "eng-spa.mode"},                        // direct, though Catalan would route it too
      {"fr", "es", "fr-es.mode"},
      {"gl", "en", "gl-en.mode"},                          // direct beats the route through Spanish
      {"fr", "en", "fr-es.mode+spa-eng.mode"},             // Spanish: no fr-en, and English is the target
      {"en", "fr", "eng-spa.mode+es-fr.mode"},             // Spanish before Catalan
      {"pt", "en", "pt-es.mode+spa-eng.mode"},
      {"en", "pt-BR", "eng-spa.mode+es-pt_BR.mode"},       // the regional mode for the second step
      {"en", "pt-PT", "eng-spa.mode+es-pt.mode"},          // no pt_PT mode: the base language
      {"it", "en", "ita-spa.mode+spa-eng.mode"},           // Spanish before Catalan
      {"gl", "ca", "gl-en.mode+eng-cat.mode"},             // English first, though Spanish would do
      {"gl", "fr", "gl-es.mode+es-fr.mode"},               // no en-fr: Spanish next
      {"eu", "de", "eus-fra.mode+fra-deu.mode"},           // then the others by code: fr before it
      {"ro", "en", "ro-es.mode+spa-eng.mode"},
      {"oc", "ca", "oc-es.mode+spa-cat.mode"},
      {"ro", "oc", "ro-es.mode+es-oc.mode"},
      {"es", "es", ""},                                    // never through itself
      {"en", "en-US", ""},                                 // nor through another language
      {"en", "ko", ""},
      {"ko", "en", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(route(c.source, c.target), c.expected) << c.source << " -> " << c.target;
  }
}

// Installed: a direct mode or a two-step route of installed modes; supported:
// a direct pair or a route whose steps the catalogue (or the installed modes)
// has; unsupported: anything longer, or nothing.
TEST_F(Routes, StatusesOfDirectRoutedSupportedAndUnsupportedPairs) {
  std::filesystem::remove_all(directory);
  std::filesystem::create_directories(directory);
  for (const char* stem : {"eng-spa", "es-fr"}) addMode(stem);
  ApertiumEngine engine(taskPool().get_executor(), directory, PairCatalogue::parse("eng-spa\tapertium-eng-spa\n"
                                                        "spa-cat\tapertium-spa-cat\n"
                                                        "cat-ita\tapertium-cat-ita\n"
                                                        "fra-deu\tapertium-fra-deu\n"));
  struct Case {
    const char* source;
    const char* target;
    AvailabilityStatus expected;
  };
  const std::vector<Case> cases = {
      {"en", "es", AvailabilityStatus::installed},    // direct
      {"en", "fr", AvailabilityStatus::installed},    // routed through Spanish
      {"en", "ca", AvailabilityStatus::supported},    // installed step, then a catalogued one
      {"es", "it", AvailabilityStatus::supported},    // both steps only catalogued
      {"es", "ca", AvailabilityStatus::supported},    // a catalogued direct pair
      {"en", "de", AvailabilityStatus::unsupported},  // three steps
      {"fr", "en", AvailabilityStatus::unsupported},  // nothing leaves French
      {"en", "en", AvailabilityStatus::unsupported},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(engine.pairStatus({c.source}, {c.target}), c.expected) << c.source << " -> " << c.target;
  }
}

}  // namespace
}  // namespace lumaglot
