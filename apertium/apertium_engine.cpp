#include "apertium/apertium_engine.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "apertium/apertium_session.h"
#include "base/task_pool.h"
#include "wire/unicode_text.h"

#include "apertium/apertium_languages.h"

namespace lumaglot {

ApertiumEngine::ApertiumEngine() : ApertiumEngine(defaultApertiumModesDirectory()) {}

ApertiumEngine::ApertiumEngine(std::filesystem::path modesDirectory, PairCatalogue catalogue)
    : index(std::move(modesDirectory)), catalogue(std::move(catalogue)) {}

AvailabilityStatus ApertiumEngine::pairStatus(const Language& source, const Language& target) {
  if (index.find(source.identifier, target.identifier)) return AvailabilityStatus::installed;
  if (!catalogue.packageFor(source.identifier, target.identifier).empty()) {
    return AvailabilityStatus::supported;
  }
  return AvailabilityStatus::unsupported;
}

std::vector<Language> ApertiumEngine::languages() {
  const ModeIndex::Codes installed = index.currentCodes();
  std::lock_guard lock(languagesMutex);
  if (languagesGeneration != installed.generation) {
    std::set<std::string> codes = *installed.codes;
    codes.insert(catalogue.languageCodes().begin(), catalogue.languageCodes().end());
    std::vector<Language> result;
    result.reserve(codes.size());
    for (const std::string& code : codes) result.push_back({.identifier = clientCodeForApertiumCode(code)});
    derivedLanguages = std::move(result);
    languagesGeneration = installed.generation;
  }
  return derivedLanguages;
}

std::shared_ptr<TranslationSession> ApertiumEngine::startSession(const Language& source, const Language& target) {
  std::optional<std::filesystem::path> mode = index.find(source.identifier, target.identifier);
  if (!mode) {
    throw std::runtime_error("No Apertium mode is installed for " + source.identifier + " to " +
                             target.identifier + ".");
  }
  try {
    std::ifstream file(*mode);
    std::stringstream text;
    text << file.rdbuf();
    if (!file) throw std::runtime_error("Could not read the Apertium mode file " + mode->string() + ".");
    return ApertiumSession::start(parseModeFile(text.str()), taskPool().get_executor());
  } catch (const std::runtime_error& e) {
    // Mode paths and program names come from files: an error reply must be able to quote them.
    throw std::runtime_error(oneLine(e.what()));
  }
}

asio::awaitable<AvailabilityStatus> ApertiumEngine::status(Language source, Language target,
                                                           std::optional<Strategy>) {
  co_return pairStatus(source, target);
}

asio::awaitable<std::vector<Language>> ApertiumEngine::supportedLanguages() { co_return languages(); }

asio::awaitable<std::shared_ptr<TranslationSession>> ApertiumEngine::makeSession(Language source, Language target,
                                                                                 std::optional<Strategy>) {
  co_return startSession(source, target);
}

}  // namespace lumaglot
