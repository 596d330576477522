/*
 * Checks how ModeIndex answers a pair of client language codes with the path of a mode file. Each
 * test fills a temporary directory through the fixture, builds an index on it and queries it, some
 * changing the directory between queries to show that answers follow its current content.
 */
#include "apertium/mode_index.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "tests/apertium/modes_directory.h"

namespace lumaglot {
namespace {

using ModeIndexTest = testing_support::ModesDirectoryTest;

TEST_F(ModeIndexTest, FindsTheMostSpecificInstalledModeThenTheBase) {
  for (const char* stem : {"spa-eng", "spa-eng_US", "eng-cat_valencia", "eng-spa"}) addMode(stem);
  ModeIndex index(directory);
  // Codes are normalised before the lookup: es and en-US become spa and eng_US, which has a file.
  // en-GB has none, so the next query falls back to plain eng.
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
  // Ends in .d, so its extension is not .mode although the name contains it.
  std::filesystem::create_directory(directory / "eng-ita.mode.d");
  ModeIndex index(directory);
  EXPECT_TRUE(index.languageCodes().empty());
  EXPECT_EQ(index.find("en", "es"), std::nullopt);
}

TEST_F(ModeIndexTest, SeesAModeInstalledOrRemovedAfterTheFirstQuery) {
  ModeIndex index(directory);
  // This empty answer must not stick: the same index has to find the file added next.
  EXPECT_EQ(index.find("en", "es"), std::nullopt);
  addMode("eng-spa");
  EXPECT_EQ(index.find("en", "es"), directory / "eng-spa.mode");
  std::filesystem::remove(directory / "eng-spa.mode");
  EXPECT_EQ(index.find("en", "es"), std::nullopt);
}

TEST_F(ModeIndexTest, AMissingDirectoryIsEmptyUntilItAppears) {
  const std::filesystem::path later = directory / "later";
  // Built before its directory exists, which must neither throw here nor in the first query.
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
  // Pasted into a path, "../outside/eng" and "spa" would give modes/../outside/eng-spa.mode, a
  // file that exists. Finding nothing therefore shows that the codes are not used as a path.
  for (const char* source : {"../outside/eng", "..", "eng/../outside/eng", "outside/eng"}) {
    EXPECT_EQ(index.find(source, "spa"), std::nullopt) << source;
  }
}

}  // namespace
}  // namespace lumaglot
