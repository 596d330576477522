// The index of installed Apertium modes: the mode files in the modes directory
// (/usr/share/apertium/modes, or $LUMAGLOT_APERTIUM_MODES). It re-reads the
// listing when the directory has changed since the last query, so a pair
// installed while the server runs is seen by the queries that start a moment
// (RECHECK_INTERVAL) after it. Client codes are
// only ever compared with names from the listing; they never form a path.
// Thread-safe: a shared mutex guards the listing, so queries that find it
// current run side by side and only a rescan is exclusive.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "apertium/mode_file.h"

namespace lumaglot {

// $LUMAGLOT_APERTIUM_MODES when set and not empty, else /usr/share/apertium/modes.
std::filesystem::path defaultApertiumModesDirectory();

class ModeIndex {
 public:
  explicit ModeIndex(std::filesystem::path directory);
  ModeIndex(const ModeIndex&) = delete;
  ModeIndex& operator=(const ModeIndex&) = delete;

  // The mode file of the most specific installed mode for the pair, or empty.
  std::optional<std::filesystem::path> find(std::string_view sourceCode, std::string_view targetCode);
  // The canonical codes of every base language in an installed mode.
  std::set<std::string> languageCodes();

  // The codes above as of this query, with the number of the scan they come
  // from: the number changes with every rescan, so what a caller derives from
  // the codes stays valid as long as the number it was derived from.
  struct Codes {
    std::uint64_t generation = 0;
    std::shared_ptr<const std::set<std::string>> codes;
  };
  Codes currentCodes();
  // Every installed mode's file by its key ("spa-eng"), as of this query,
  // with the number of the scan it comes from.
  struct Files {
    std::uint64_t generation = 0;
    std::map<std::string, std::filesystem::path> files;
  };
  Files currentFiles();

 private:
  struct DirectoryState {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    timespec modified{};
    bool operator==(const DirectoryState& other) const;
  };
  DirectoryState observe() const;
  bool current(const DirectoryState& now) const;  // with mutex held, shared or not
  void rescan(const DirectoryState& now);         // with mutex held exclusively
  // Holds mutex shared on return, with the listing as of this query: the
  // directory is looked at once per query, or not at all when a query looked
  // at it within RECHECK_INTERVAL and found it unchanged.
  std::shared_lock<std::shared_mutex> lockCurrent();

  // A health report asks six times at once, and looking costs a path walk.
  static constexpr std::chrono::milliseconds RECHECK_INTERVAL{25};

  std::shared_mutex mutex;
  const std::filesystem::path directory;
  bool scanned = false;
  bool racy = false;  // the last scan may have missed a change made in the same clock tick
  DirectoryState seen;
  // When a query last found the listing current (steady clock ticks).
  std::atomic<std::chrono::steady_clock::rep> confirmedAt{0};
  std::uint64_t generation = 0;
  std::map<std::string, std::filesystem::path> files;     // by key
  std::shared_ptr<const std::set<std::string>> codes = std::make_shared<const std::set<std::string>>();
};

}  // namespace lumaglot
