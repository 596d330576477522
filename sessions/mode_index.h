// The index of installed Apertium modes: the mode files in the modes directory
// (/usr/share/apertium/modes, or $LUMAGLOT_APERTIUM_MODES). It re-reads the
// listing when the directory has changed since the last query, so a pair
// installed while the server runs is seen at the next query. Client codes are
// only ever compared with names from the listing; they never form a path.
// Thread-safe: a mutex guards the listing.
#pragma once

#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "sessions/mode_file.h"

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

 private:
  void refreshIfChanged();  // with mutex held
  std::mutex mutex;
  const std::filesystem::path directory;
  bool scanned = false;
  bool racy = false;  // the last scan may have missed a change made in the same clock tick
  struct DirectoryState {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    timespec modified{};
    bool operator==(const DirectoryState& other) const;
  } seen;
  std::map<std::string, ModeName> names;                  // by key
  std::map<std::string, std::filesystem::path> files;     // by key
};

}  // namespace lumaglot
