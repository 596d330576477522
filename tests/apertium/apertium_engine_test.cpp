/*
 * Checks how the engine rates a language pair against a modes directory that each test fills
 * through addMode. A pair whose mode is in the directory is installed, one known only from the
 * catalogue is supported, and anything else is unsupported. The tests ask through the synchronous
 * pairStatus or run the engine's coroutines to completion with await.
 */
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

#include "base/task_pool.h"
#include "tests/apertium/modes_directory.h"

namespace lumaglot {
namespace {

// Runs the coroutine on a private io_context in the calling thread. run() has to come before
// get(): no other thread drives this context, so get() would block forever. An exception from the
// coroutine is rethrown by get().
template <typename T>
T await(asio::awaitable<T> operation) {
  asio::io_context context;
  std::future<T> result = asio::co_spawn(context, std::move(operation), asio::use_future);
  context.run();
  return result.get();
}

using ApertiumEngineStatus = testing_support::ModesDirectoryTest;

TEST_F(ApertiumEngineStatus, InstalledSupportedAndUnsupported) {
  addMode("eng-spa");
  ApertiumEngine engine(taskPool().get_executor(), directory);
  EXPECT_EQ(engine.pairStatus({"en"}, {"es"}), AvailabilityStatus::installed);
  // eng-cat is a Debian package (the catalogue), not installed in this directory.
  EXPECT_EQ(engine.pairStatus({"en"}, {"ca"}), AvailabilityStatus::supported);
  EXPECT_EQ(engine.pairStatus({"en"}, {"ca-valencia"}), AvailabilityStatus::supported);
  // A mode serves one direction: eng-spa is installed, yet Spanish to English is only supported.
  EXPECT_EQ(engine.pairStatus({"es"}, {"en-US"}), AvailabilityStatus::supported);
  EXPECT_EQ(engine.pairStatus({"en"}, {"ko"}), AvailabilityStatus::unsupported);
  EXPECT_EQ(engine.pairStatus({"en"}, {"en"}), AvailabilityStatus::unsupported);
  EXPECT_EQ(engine.pairStatus({"auto"}, {"es"}), AvailabilityStatus::unsupported);
}

TEST_F(ApertiumEngineStatus, DoesNotDependOnTheStrategy) {
  addMode("eng-spa");
  ApertiumEngine engine(taskPool().get_executor(), directory);
  EXPECT_TRUE(engine.offersStrategies());
  // One target for each status: es is installed, ca only catalogued, ko neither.
  for (const char* target : {"es", "ca", "ko"}) {
    const AvailabilityStatus without = await(engine.status({"en"}, {target}, std::nullopt));
    EXPECT_EQ(await(engine.status({"en"}, {target}, Strategy::lowLatency)), without) << target;
    EXPECT_EQ(await(engine.status({"en"}, {target}, Strategy::highFidelity)), without) << target;
  }
}

TEST_F(ApertiumEngineStatus, APairInstalledWhileRunningIsSeenAtTheNextQuery) {
  ApertiumEngine engine(taskPool().get_executor(), directory);
  EXPECT_EQ(engine.pairStatus({"en"}, {"ca"}), AvailabilityStatus::supported);
  // The engine already exists and has answered once, so a directory listing kept from either
  // moment would fail the next check.
  addMode("eng-cat");
  EXPECT_EQ(engine.pairStatus({"en"}, {"ca"}), AvailabilityStatus::installed);
}

TEST_F(ApertiumEngineStatus, SupportedLanguagesAreTheCatalogueAndTheInstalledModes) {
  ApertiumEngine engine(taskPool().get_executor(), directory);
  const std::vector<Language> catalogued = await(engine.supportedLanguages());
  // No mode has been added yet, so the catalogue alone must account for the list.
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
  // The new mode names two languages, but English is already catalogued and must not be listed
  // twice; only Korean adds to the count.
  EXPECT_EQ(withInstalled.size(), catalogued.size() + 1);
  EXPECT_TRUE(has(withInstalled, "ko"));
}

TEST_F(ApertiumEngineStatus, TheDefaultDirectoryComesFromTheEnvironment) {
  addMode("eng-kor");
  ::setenv("LUMAGLOT_APERTIUM_MODES", directory.c_str(), 1);
  // The variable is set only while the constructor runs, so the engine must take its directory
  // here and keep it for later queries.
  ApertiumEngine engine(taskPool().get_executor());
  ::unsetenv("LUMAGLOT_APERTIUM_MODES");
  EXPECT_EQ(engine.pairStatus({"en"}, {"ko"}), AvailabilityStatus::installed);
  // With the variable unset again, the function falls back to the system path.
  EXPECT_EQ(defaultApertiumModesDirectory(), "/usr/share/apertium/modes");
}

}  // namespace
}  // namespace lumaglot
