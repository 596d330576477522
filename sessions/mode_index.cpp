/*
 * Answers which installed mode file serves a language pair and which base languages the installed
 * modes cover. Both queries take the mutex and call refreshIfChanged, which stats the directory
 * and scans it again only when its state differs or the last scan was racy. The scan fills two
 * maps under the same keys: find reads the files, languageCodes the parsed names.
 */
#include "sessions/mode_index.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <system_error>

namespace lumaglot {

namespace {

// A scan within this time of the directory's last change is repeated at the
// next query: a file added in the same timestamp tick leaves mtime unchanged.
constexpr std::chrono::seconds RACY_WINDOW{2};

}  // namespace

std::filesystem::path defaultApertiumModesDirectory() {
  const char* fromEnvironment = std::getenv("LUMAGLOT_APERTIUM_MODES");
  if (fromEnvironment != nullptr && *fromEnvironment != '\0') return fromEnvironment;
  return "/usr/share/apertium/modes";
}

bool ModeIndex::DirectoryState::operator==(const DirectoryState& other) const {
  return exists == other.exists && device == other.device && inode == other.inode &&
         modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec;
}

ModeIndex::ModeIndex(std::filesystem::path directory) : directory(std::move(directory)) {}

void ModeIndex::refreshIfChanged() {
  // Read before the listing and stored in seen after it, so a mode added during the scan makes a
  // later comparison fail. A path that is missing or no directory keeps the defaults, with exists
  // false.
  DirectoryState now;
  struct stat info {};
  if (::stat(directory.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
    now = {.exists = true, .device = info.st_dev, .inode = info.st_ino, .modified = info.st_mtim};
  }
  if (scanned && !racy && now == seen) return;

  names.clear();
  files.clear();
  std::error_code error;
  for (std::filesystem::directory_iterator it(directory, error), end; !error && it != end;
       it.increment(error)) {
    const std::filesystem::path& path = it->path();
    if (path.extension() != ".mode") continue;
    std::optional<ModeName> name = parseModeName(path.stem().string());
    if (!name) continue;
    names.emplace(name->key(), *name);
    // emplace keeps the first entry of a key in both maps alike, so they stay in step when two
    // file names parse to one key.
    files.emplace(name->key(), path);
  }
  scanned = true;
  seen = now;
  const auto modified = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(now.modified.tv_sec) + std::chrono::nanoseconds(now.modified.tv_nsec)));
  // A directory changed 1.5 s ago is racy and is scanned again at the next query; one changed 5 s
  // ago is not.
  racy = now.exists && std::chrono::system_clock::now() - modified < RACY_WINDOW;
}

std::optional<std::filesystem::path> ModeIndex::find(std::string_view sourceCode, std::string_view targetCode) {
  std::lock_guard lock(mutex);
  refreshIfChanged();
  for (const std::string& key : modeKeyCandidates(sourceCode, targetCode)) {
    auto found = files.find(key);
    if (found != files.end()) return found->second;
  }
  return std::nullopt;
}

std::set<std::string> ModeIndex::languageCodes() {
  std::lock_guard lock(mutex);
  refreshIfChanged();
  std::set<std::string> codes;
  for (const auto& [key, name] : names) {
    codes.insert(name.source.code);
    codes.insert(name.target.code);
  }
  return codes;
}

}  // namespace lumaglot
