/*
 * Keeps a listing of the mode files in one directory and answers each query from it under a shared
 * lock. Every query enters through lockCurrent, which compares the directory's present state with
 * the one last scanned and rescans when they differ. The results are copied or shared out before
 * the lock is released, so callers never hold references into the listing.
 */
#include "apertium/mode_index.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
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

// A failed stat and a path that is not a directory both give the default state, so two such looks
// compare equal.
ModeIndex::DirectoryState ModeIndex::observe() const {
  struct stat info {};
  if (::stat(directory.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return {};
  return {.exists = true, .device = info.st_dev, .inode = info.st_ino, .modified = info.st_mtim};
}

bool ModeIndex::current(const DirectoryState& now) const { return scanned && !racy && now == seen; }

// The new listing is built in locals and then moved in. For files with the same key the first one
// met stays, as emplace doesn't overwrite. A directory that can't be opened gives an empty
// listing.
void ModeIndex::rescan(const DirectoryState& now) {
  std::map<std::string, std::filesystem::path> found;
  auto foundCodes = std::make_shared<std::set<std::string>>();
  std::error_code error;
  for (std::filesystem::directory_iterator it(directory, error), end; !error && it != end;
       it.increment(error)) {
    const std::filesystem::path& path = it->path();
    if (path.extension() != ".mode") continue;
    std::optional<ModeName> name = parseModeName(path.stem().string());
    if (!name) continue;
    found.emplace(name->key(), path);
    foundCodes->insert(name->source.code);
    foundCodes->insert(name->target.code);
  }
  files = std::move(found);
  // A fresh set replaces the old one, which is never altered, so callers still holding the earlier
  // pointer can read it without the lock.
  codes = std::move(foundCodes);
  ++generation;
  scanned = true;
  // This state was observed before the listing was read, so a later change of mtime shows as a
  // difference at the next look.
  seen = now;
  const auto modified = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(now.modified.tv_sec) + std::chrono::nanoseconds(now.modified.tv_nsec)));
  // Wall-clock time, to match mtime: a scan 1.5 s after the change is racy, one 2 s after is not.
  // An mtime in the future counts as racy too.
  racy = now.exists && std::chrono::system_clock::now() - modified < RACY_WINDOW;
}

std::shared_lock<std::shared_mutex> ModeIndex::lockCurrent() {
  using Clock = std::chrono::steady_clock;
  // Taken before the directory is looked at, so confirmedAt never claims a later look than the one
  // made.
  const Clock::rep started = Clock::now().time_since_epoch().count();
  const Clock::rep interval = std::chrono::duration_cast<Clock::duration>(RECHECK_INTERVAL).count();
  std::shared_lock shared(mutex);
  // A racy listing is never taken on trust, nor a missing directory, which
  // may appear at any time: both are looked at again every time.
  if (scanned && !racy && seen.exists && started - confirmedAt.load(std::memory_order_relaxed) < interval) return shared;
  shared.unlock();
  const DirectoryState now = observe();
  shared.lock();
  if (current(now)) {
    confirmedAt.store(started, std::memory_order_relaxed);
    return shared;
  }
  // A shared lock can't be upgraded in place, so it is released first; that gap is why the state
  // is tested again under the exclusive lock.
  shared.unlock();
  {
    std::unique_lock exclusive(mutex);
    // Another query may have rescanned for the same state meanwhile; a racy
    // listing is rescanned by every query, as before.
    if (!current(now)) rescan(now);
    confirmedAt.store(started, std::memory_order_relaxed);
  }
  shared.lock();
  return shared;
}

std::optional<std::filesystem::path> ModeIndex::find(std::string_view sourceCode, std::string_view targetCode) {
  const std::shared_lock lock = lockCurrent();
  // The first candidate found wins, so their order decides; one lock covers all the lookups, which
  // therefore see the same listing.
  for (const std::string& key : modeKeyCandidates(sourceCode, targetCode)) {
    auto found = files.find(key);
    if (found != files.end()) return found->second;
  }
  return std::nullopt;
}

std::set<std::string> ModeIndex::languageCodes() { return *currentCodes().codes; }

ModeIndex::Files ModeIndex::currentFiles() {
  const std::shared_lock lock = lockCurrent();
  return {.generation = generation, .files = files};
}

ModeIndex::Codes ModeIndex::currentCodes() {
  const std::shared_lock lock = lockCurrent();
  return {.generation = generation, .codes = codes};
}

}  // namespace lumaglot
