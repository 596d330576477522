#include "apertium/apertium_engine.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>

#include "tests/apertium/modes_directory.h"

namespace lumaglot {
namespace {

template <typename T>
T await(asio::awaitable<T> operation) {
  asio::io_context context;
  std::future<T> result = asio::co_spawn(context, std::move(operation), asio::use_future);
  context.run();
  return result.get();
}

using ModesFixture = testing_support::ModesDirectoryTest;

using ModeIndexTest = ModesFixture;

TEST_F(ModeIndexTest, FindsTheMostSpecificInstalledModeThenTheBase) {
  for (const char* stem : {"spa-eng", "spa-eng_US", "eng-cat_valencia", "eng-spa"}) addMode(stem);
  ModeIndex index(directory);
  EXPECT_EQ(index.find("es", "en-US"), directory / "spa-eng_US.mode");
  EXPECT_EQ(index.find("es", "en-GB"), directory / "spa-eng.mode");
  EXPECT_EQ(index.find("es", "en"), directory / "spa-eng.mode");
  EXPECT_EQ(index.find("en", "ca-valencia"), directory / "eng-cat_valencia.mode");
  EXPECT_EQ(index.find("en-GB", "es"), directory / "eng-spa.mode");
  EXPECT_EQ(index.find("eng", "spa"), directory / "eng-spa.mode");
  // Catalan is not Valencian: the base language does not reach a variant.
  EXPECT_EQ(index.find("en", "ca"), std::nullopt);
}

TEST_F(ModeIndexTest, IgnoresFilesThatAreNotTranslationModes) {
  addMode("ca-eo-translit");
  addMode("Cyrl-Latn");
  std::ofstream(directory / "eng-spa.txt") << "x";
  std::ofstream(directory / "README") << "x";
  std::filesystem::create_directory(directory / "eng-ita.mode.d");
  ModeIndex index(directory);
  EXPECT_TRUE(index.languageCodes().empty());
  EXPECT_EQ(index.find("en", "es"), std::nullopt);
}

TEST_F(ModeIndexTest, SeesAModeInstalledOrRemovedAfterTheFirstQuery) {
  ModeIndex index(directory);
  EXPECT_EQ(index.find("en", "es"), std::nullopt);
  addMode("eng-spa");
  EXPECT_EQ(index.find("en", "es"), directory / "eng-spa.mode");
  std::filesystem::remove(directory / "eng-spa.mode");
  EXPECT_EQ(index.find("en", "es"), std::nullopt);
}

TEST_F(ModeIndexTest, AMissingDirectoryIsEmptyUntilItAppears) {
  const std::filesystem::path later = directory / "later";
  ModeIndex index(later);
  EXPECT_EQ(index.find("en", "es"), std::nullopt);
  std::filesystem::create_directory(later);
  std::ofstream(later / "eng-spa.mode") << "cat\n";
  EXPECT_EQ(index.find("en", "es"), later / "eng-spa.mode");
}

TEST_F(ModeIndexTest, ClientCodesNeverReachAFileOutsideTheListing) {
  const std::filesystem::path outside = directory / "outside";
  std::filesystem::create_directory(outside);
  std::ofstream(outside / "eng-spa.mode") << "cat\n";
  ModeIndex index(directory / "modes");
  std::filesystem::create_directory(directory / "modes");
  for (const char* source : {"../outside/eng", "..", "eng/../outside/eng", "outside/eng"}) {
    EXPECT_EQ(index.find(source, "spa"), std::nullopt) << source;
  }
}

using ApertiumEngineStatus = ModesFixture;

TEST_F(ApertiumEngineStatus, InstalledSupportedAndUnsupported) {
  addMode("eng-spa");
  ApertiumEngine engine(directory);
  EXPECT_EQ(engine.pairStatus({"en"}, {"es"}), AvailabilityStatus::installed);
  // eng-cat is a Debian package (the catalogue), not installed in this directory.
  EXPECT_EQ(engine.pairStatus({"en"}, {"ca"}), AvailabilityStatus::supported);
  EXPECT_EQ(engine.pairStatus({"en"}, {"ca-valencia"}), AvailabilityStatus::supported);
  EXPECT_EQ(engine.pairStatus({"es"}, {"en-US"}), AvailabilityStatus::supported);
  EXPECT_EQ(engine.pairStatus({"en"}, {"ko"}), AvailabilityStatus::unsupported);
  EXPECT_EQ(engine.pairStatus({"en"}, {"en"}), AvailabilityStatus::unsupported);
  EXPECT_EQ(engine.pairStatus({"auto"}, {"es"}), AvailabilityStatus::unsupported);
}

TEST_F(ApertiumEngineStatus, DoesNotDependOnTheStrategy) {
  addMode("eng-spa");
  ApertiumEngine engine(directory);
  EXPECT_TRUE(engine.offersStrategies());
  for (const char* target : {"es", "ca", "ko"}) {
    const AvailabilityStatus without = await(engine.status({"en"}, {target}, std::nullopt));
    EXPECT_EQ(await(engine.status({"en"}, {target}, Strategy::lowLatency)), without) << target;
    EXPECT_EQ(await(engine.status({"en"}, {target}, Strategy::highFidelity)), without) << target;
  }
}

TEST_F(ApertiumEngineStatus, APairInstalledWhileRunningIsSeenAtTheNextQuery) {
  ApertiumEngine engine(directory);
  EXPECT_EQ(engine.pairStatus({"en"}, {"ca"}), AvailabilityStatus::supported);
  addMode("eng-cat");
  EXPECT_EQ(engine.pairStatus({"en"}, {"ca"}), AvailabilityStatus::installed);
}

TEST_F(ApertiumEngineStatus, SupportedLanguagesAreTheCatalogueAndTheInstalledModes) {
  ApertiumEngine engine(directory);
  const std::vector<Language> catalogued = await(engine.supportedLanguages());
  EXPECT_EQ(catalogued.size(), debianPairCatalogue().languageCodes().size());
  EXPECT_GE(catalogued.size(), 30u);  // Debian 12 packages pairs for some 37 languages
  auto has = [](const std::vector<Language>& languages, const std::string& code) {
    return std::any_of(languages.begin(), languages.end(),
                       [&](const Language& language) { return language.identifier == code; });
  };
  for (const char* code : {"en", "es", "ca", "pt", "gl", "ms", "ast"}) EXPECT_TRUE(has(catalogued, code)) << code;
  EXPECT_FALSE(has(catalogued, "ko"));

  addMode("kor-eng");  // a pair that only this machine has
  const std::vector<Language> withInstalled = await(engine.supportedLanguages());
  EXPECT_EQ(withInstalled.size(), catalogued.size() + 1);
  EXPECT_TRUE(has(withInstalled, "ko"));
}

TEST_F(ApertiumEngineStatus, TheDefaultDirectoryComesFromTheEnvironment) {
  addMode("eng-kor");
  ::setenv("LUMAGLOT_APERTIUM_MODES", directory.c_str(), 1);
  ApertiumEngine engine;
  ::unsetenv("LUMAGLOT_APERTIUM_MODES");
  EXPECT_EQ(engine.pairStatus({"en"}, {"ko"}), AvailabilityStatus::installed);
  EXPECT_EQ(defaultApertiumModesDirectory(), "/usr/share/apertium/modes");
}

TEST_F(ApertiumEngineStatus, TheProcessEngineAnswersAsInstalled) {
  addMode("eng-kor");
  installTranslationEngine(std::make_shared<ApertiumEngine>(directory));
  EXPECT_TRUE(translationEngine()->offersStrategies());
  EXPECT_EQ(await(translationEngine()->status({"en"}, {"ko"}, std::nullopt)), AvailabilityStatus::installed);
  EXPECT_EQ(await(translationEngine()->status({"en"}, {"ca"}, Strategy::lowLatency)), AvailabilityStatus::supported);
  EXPECT_EQ(await(translationEngine()->supportedLanguages()).size(),
            debianPairCatalogue().languageCodes().size() + 1);
  installTranslationEngine(nullptr);
  EXPECT_THROW(translationEngine(), std::logic_error);
}

TEST(PairCatalogue, ParsesModesAndSkipsCommentsAndOtherModes) {
  const PairCatalogue catalogue = PairCatalogue::parse(
      "# comment\n"
      "eng-spa\tapertium-eng-spa\n"
      "spa-eng_US\tapertium-eng-spa\r\n"
      "ca-eo-translit\tapertium-eo-ca\n"
      "no-tab-here\n"
      "\n"
      "pt-gl\tapertium-pt-gl");
  EXPECT_EQ(catalogue.size(), 3u);
  EXPECT_EQ(catalogue.packageFor("en", "es"), "apertium-eng-spa");
  EXPECT_EQ(catalogue.packageFor("es", "en-US"), "apertium-eng-spa");
  EXPECT_EQ(catalogue.packageFor("pt", "gl"), "apertium-pt-gl");
  EXPECT_EQ(catalogue.packageFor("es", "en"), "");
  EXPECT_EQ(catalogue.languageCodes(), (std::set<std::string>{"eng", "spa", "por", "glg"}));
}

TEST(PairCatalogue, TheBuiltInCatalogueHoldsDebiansPairs) {
  const PairCatalogue& catalogue = debianPairCatalogue();
  EXPECT_EQ(catalogue.packageFor("en", "es"), "apertium-eng-spa");
  EXPECT_EQ(catalogue.packageFor("en", "ca-valencia"), "apertium-eng-cat");
  EXPECT_EQ(catalogue.packageFor("id", "ms"), "apertium-ind-zlm");
  EXPECT_EQ(catalogue.packageFor("en", "hr"), "apertium-hbs-eng");
  EXPECT_EQ(catalogue.packageFor("no", "da"), "apertium-dan-nor");
  EXPECT_EQ(catalogue.packageFor("en", "ko"), "");
}

}  // namespace
}  // namespace lumaglot
