// The translation engine on Apertium: pair status from the installed modes and
// the built-in catalogue of Debian's pairs, sessions as running pipelines
// (apertium/apertium_session.h). Both strategies use the same pipeline, so
// nothing here depends on the strategy: makeSession hands out a handle on the
// one session of each installed mode (apertium/shared_sessions.h), and a
// route is two of them chained. Thread-safe: the mode index has its own
// lock, the catalogue is immutable, and the language list and the shared
// sessions have locks of their own.
#pragma once

#include <asio/any_io_executor.hpp>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "apertium/apertium_analysers.h"
#include "apertium/apertium_session.h"
#include "apertium/mode_index.h"
#include "apertium/pair_catalogue.h"
#include "apertium/pair_routes.h"
#include "apertium/shared_sessions.h"
#include "engine/translation_engine.h"

namespace lumaglot {

class ApertiumEngine : public TranslationEngine {
 public:
  // Sessions' pipes, timers and exit watches run on pipelineExecutor (the
  // entry gives a thread of their own); it must outlive every session.
  // The default modes directory and the built-in catalogue:
  explicit ApertiumEngine(asio::any_io_executor pipelineExecutor, SessionSettings sessionSettings = {});
  ApertiumEngine(asio::any_io_executor pipelineExecutor, std::filesystem::path modesDirectory,
                 PairCatalogue catalogue = debianPairCatalogue(), SessionSettings sessionSettings = {});
  ApertiumEngine(const ApertiumEngine&) = delete;
  ApertiumEngine& operator=(const ApertiumEngine&) = delete;

  bool offersStrategies() const override { return true; }
  asio::awaitable<AvailabilityStatus> status(Language source, Language target,
                                             std::optional<Strategy> preferred) override;
  asio::awaitable<std::vector<Language>> supportedLanguages() override;
  asio::awaitable<std::shared_ptr<TranslationSession>> makeSession(
      Language source, Language target, std::optional<Strategy> preferred) override;
  std::shared_ptr<const WordLexicons> wordLexicons() override { return analysers.current(index); }

  // Synchronous forms of the queries above, for the awaitables and for tests.
  // A pair is installed when a direct mode or a route through two installed
  // modes reaches it, supported when the catalogue (or the catalogue and the
  // installed modes together) could.
  AvailabilityStatus pairStatus(const Language& source, const Language& target);
  // The installed mode files that translate the pair, one per step: none,
  // one (direct) or two (through a mid language).
  std::vector<RouteStep<std::filesystem::path>> installedRoute(const Language& source, const Language& target);
  std::vector<Language> languages();
  // Starts the pipeline of the pair's installed mode, or the two chained
  // pipelines of its route, as a session of its own (not shared); throws
  // std::runtime_error when neither is installed or a program cannot be
  // started.
  std::shared_ptr<TranslationSession> startSession(const Language& source, const Language& target);

 private:
  // The installed mids, derived again after every rescan like the languages.
  std::vector<std::string> installedMids();

  const asio::any_io_executor pipelineExecutor;
  ModeIndex index;
  const PairCatalogue catalogue;
  const SessionSettings sessionSettings;
  SharedSessions shared;
  const std::vector<std::string> catalogueMids;
  AnalyserCache analysers;
  // The language list as derived from one scan of the index; derived again
  // after every rescan.
  std::mutex languagesMutex;
  std::optional<std::uint64_t> languagesGeneration;
  std::vector<Language> derivedLanguages;
  std::optional<std::uint64_t> midsGeneration;
  // Statuses as derived from one scan, by pair: the health report asks for
  // the same pairs again and again, and the search for a route through the
  // catalogue tries every catalogued language. Bounded, as the codes come
  // from clients.
  std::optional<std::uint64_t> statusesGeneration;
  std::map<std::pair<std::string, std::string>, AvailabilityStatus> derivedStatuses;
  AvailabilityStatus deriveStatus(const Language& source, const Language& target);
  std::vector<std::string> derivedMids;
};

}  // namespace lumaglot
