/*
 * Checks that the process has one installed engine: asking for it throws std::logic_error while
 * none is installed, and the installed word lexicons are reached through it.
 */
#include "engine/translation_engine.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/scripted_engine.h"

namespace lumaglot {
namespace {

class ProcessEngine : public testing::Test {
 protected:
  RestoreProductEngines restore;
};

TEST_F(ProcessEngine, IsTheOneInstalledAndAbsentBeforeAnyInstall) {
  installTranslationEngine(nullptr);
  EXPECT_THROW(translationEngine(), std::logic_error);
  EXPECT_EQ(installedWordLexicons(), nullptr);

  const std::shared_ptr<ScriptedEngine> engine = ScriptedEngine::install();
  EXPECT_EQ(translationEngine(), engine);
  EXPECT_EQ(installedWordLexicons(), nullptr);
  const auto lexicons = std::make_shared<WordListLexicons>(
      std::vector<std::pair<std::string, std::vector<std::string>>>{{"es", {"casa"}}});
  engine->setWordLexicons(lexicons);
  EXPECT_EQ(installedWordLexicons(), lexicons);

  // The test still holds the engine and the lexicons, so the null below comes from uninstalling
  // and not from their destruction.
  installTranslationEngine(nullptr);
  EXPECT_THROW(translationEngine(), std::logic_error);
  EXPECT_EQ(installedWordLexicons(), nullptr);
}

}  // namespace
}  // namespace lumaglot
