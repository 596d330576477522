/*
 * Answers which language pairs can be translated and hands out sessions that translate them. Pair
 * queries and session creation both go through installedRoute, which plans one or two steps over
 * the mode index; the catalogue serves only to tell a pair that could be installed from one that
 * could not. The mids, the language list and the pair statuses are each kept with the index
 * generation they were derived from, under languagesMutex, and derived again when that generation
 * changes. That mutex is not recursive, so code that plans a route must run without holding it.
 */
#include "apertium/apertium_engine.h"

#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>

#include "apertium/apertium_languages.h"
#include "apertium/apertium_session.h"
#include "apertium/routed_session.h"
#include "base/task_pool.h"
#include "wire/unicode_text.h"

namespace lumaglot {

ApertiumEngine::ApertiumEngine(asio::any_io_executor pipelineExecutor, SessionSettings sessionSettings)
    : ApertiumEngine(std::move(pipelineExecutor), defaultApertiumModesDirectory(), debianPairCatalogue(),
                     sessionSettings) {}

// The catalogue parameter has been moved from by the time the mids are derived, hence
// this->catalogue. It also relies on the header declaring catalogue before catalogueMids, since
// members are initialised in declaration order.
ApertiumEngine::ApertiumEngine(asio::any_io_executor pipelineExecutor, std::filesystem::path modesDirectory,
                               PairCatalogue catalogue, SessionSettings sessionSettings)
    : pipelineExecutor(std::move(pipelineExecutor)),
      index(std::move(modesDirectory)),
      catalogue(std::move(catalogue)),
      sessionSettings(sessionSettings),
      catalogueMids(routeMidOrder(this->catalogue.languageCodes())) {}

std::vector<std::string> ApertiumEngine::installedMids() {
  const ModeIndex::Codes installed = index.currentCodes();
  std::lock_guard lock(languagesMutex);
  // The stored generation starts out empty and so differs from every real one, which makes the
  // first call derive the list.
  if (midsGeneration != installed.generation) {
    derivedMids = routeMidOrder(*installed.codes);
    midsGeneration = installed.generation;
  }
  return derivedMids;
}

std::vector<RouteStep<std::filesystem::path>> ApertiumEngine::installedRoute(const Language& source,
                                                                            const Language& target) {
  const std::function<std::optional<std::filesystem::path>(std::string_view, std::string_view)> find =
      [this](std::string_view from, std::string_view to) { return index.find(from, to); };
  return planRoute(source.identifier, target.identifier, installedMids(), find);
}

// Looks the pair up under the lock, derives a missing status without it, then locks again to store
// the result. Deriving under the lock would deadlock, because deriveStatus reaches installedMids,
// which takes languagesMutex itself.
AvailabilityStatus ApertiumEngine::pairStatus(const Language& source, const Language& target) {
  constexpr std::size_t MAX_DERIVED_STATUSES = 4096;
  const std::uint64_t generation = index.currentCodes().generation;
  std::pair<std::string, std::string> key{source.identifier, target.identifier};
  {
    std::lock_guard lock(languagesMutex);
    if (statusesGeneration != generation) {
      derivedStatuses.clear();
      statusesGeneration = generation;
    }
    if (auto found = derivedStatuses.find(key); found != derivedStatuses.end()) return found->second;
  }
  const AvailabilityStatus status = deriveStatus(source, target);
  std::lock_guard lock(languagesMutex);
  // Another thread may have moved the map to a newer scan meanwhile: a status derived at
  // generation 7 is returned but not stored once the map stands at 8. When the map is full,
  // further pairs are derived on each call until a new generation empties it. If two threads
  // derived the same pair, emplace keeps the first entry.
  if (statusesGeneration == generation && derivedStatuses.size() < MAX_DERIVED_STATUSES) {
    derivedStatuses.emplace(std::move(key), status);
  }
  return status;
}

AvailabilityStatus ApertiumEngine::deriveStatus(const Language& source, const Language& target) {
  if (!installedRoute(source, target).empty()) return AvailabilityStatus::installed;
  // A leg counts when the catalogue has it or it is installed already.
  const std::function<std::optional<bool>(std::string_view, std::string_view)> obtainable =
      [this](std::string_view from, std::string_view to) -> std::optional<bool> {
    // The value is only ever true; an empty optional is what marks a missing leg. Since each leg
    // is judged separately, a route may join a catalogued leg to one that is only installed.
    if (!catalogue.packageFor(from, to).empty() || index.find(from, to)) return true;
    return std::nullopt;
  };
  if (!planRoute(source.identifier, target.identifier, catalogueMids, obtainable).empty()) {
    return AvailabilityStatus::supported;
  }
  return AvailabilityStatus::unsupported;
}

std::vector<Language> ApertiumEngine::languages() {
  const ModeIndex::Codes installed = index.currentCodes();
  std::lock_guard lock(languagesMutex);
  if (languagesGeneration != installed.generation) {
    // Works on a copy of the index's set. A code both installed and catalogued is listed once, and
    // the order follows the Apertium codes, not the client codes they become.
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

namespace {

std::vector<ModeCommand> readMode(const std::filesystem::path& mode) {
  std::ifstream file(mode);
  std::stringstream text;
  text << file.rdbuf();
  // Tests file, not text: a mode that could not be opened fails here, while an empty one sets the
  // fail bit only on text and goes on to the parser as an empty string.
  if (!file) throw std::runtime_error("Could not read the Apertium mode file " + mode.string() + ".");
  return withWordBoundBlanks(parseModeFile(text.str()));
}

std::shared_ptr<TranslationSession> startMode(const std::filesystem::path& mode, asio::any_io_executor executor,
                                              const SessionSettings& settings,
                                              std::shared_ptr<StartBudget> budget = nullptr) {
  try {
    return ApertiumSession::start(readMode(mode), std::move(executor), settings, std::move(budget));
  } catch (const std::runtime_error& e) {
    // Mode paths and program names come from files: an error reply must be able to quote them.
    throw std::runtime_error(oneLine(e.what()));
  }
}

}  // namespace

std::shared_ptr<TranslationSession> ApertiumEngine::startSession(const Language& source, const Language& target) {
  const std::vector<RouteStep<std::filesystem::path>> route = installedRoute(source, target);
  if (route.empty()) {
    throw std::runtime_error("No Apertium mode is installed for " + source.identifier + " to " +
                             target.identifier + ".");
  }
  if (route.size() == 1) return startMode(route.front().leg, pipelineExecutor, sessionSettings);
  // The first leg leads from the source to the mid language, the second from there to the target.
  // If either fails to start, the exception ends the call and no half route is returned.
  return std::make_shared<RoutedSession>(startMode(route[0].leg, pipelineExecutor, sessionSettings),
                                         startMode(route[1].leg, pipelineExecutor, sessionSettings),
                                         taskPool().get_executor());
}

asio::awaitable<AvailabilityStatus> ApertiumEngine::status(Language source, Language target,
                                                           std::optional<Strategy>) {
  co_return pairStatus(source, target);
}

asio::awaitable<std::vector<Language>> ApertiumEngine::supportedLanguages() { co_return languages(); }

// The languages are taken by value because the coroutine can suspend in acquire, and references
// could outlive the caller's objects.
asio::awaitable<std::shared_ptr<TranslationSession>> ApertiumEngine::makeSession(Language source, Language target,
                                                                                 std::optional<Strategy>) {
  const std::vector<RouteStep<std::filesystem::path>> route = installedRoute(source, target);
  if (route.empty()) {
    throw std::runtime_error("No Apertium mode is installed for " + source.identifier + " to " +
                             target.identifier + ".");
  }
  std::vector<std::shared_ptr<TranslationSession>> legs;
  for (const RouteStep<std::filesystem::path>& step : route) {
    // The closure owns copies of the path, executor and settings, so it depends on neither the
    // loop variable nor the engine.
    SharedSessions::Start start = [mode = step.leg, executor = pipelineExecutor,
                                   settings = sessionSettings](std::shared_ptr<StartBudget> budget) {
      return startMode(mode, executor, settings, std::move(budget));
    };
    // Keyed by the mode's path, so a direct pair and a route that uses the same mode as one leg
    // ask for the same session. The legs are acquired in turn; if the second throws, the vector
    // gives up the first handle.
    legs.push_back(co_await shared.acquire(step.leg.string(), std::move(start)));
  }
  if (legs.size() == 1) co_return legs.front();
  co_return std::make_shared<RoutedSession>(legs[0], legs[1], taskPool().get_executor());
}

}  // namespace lumaglot
