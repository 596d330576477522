// What a test can see of a session's child processes and descriptors from
// outside: open pipes and pidfds, zombies, children left. Linux /proc only.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

namespace lumaglot::testing_support::probes {

using namespace std::chrono_literals;

// The pipes this process has open, by inode. Another test's session may still
// be closing its last pipe on the pool, so tests check for new pipes rather
// than for a count.
inline std::set<std::string> openPipes() {
  std::set<std::string> pipes;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    if (!error && target.starts_with("pipe:")) pipes.insert(target);
  }
  return pipes;
}

inline bool noPipeBesides(const std::set<std::string>& before) {
  const std::set<std::string> now = openPipes();
  return std::includes(before.begin(), before.end(), now.begin(), now.end());
}

inline bool processGone(pid_t pid) {
  // A zombie still answers kill(pid, 0); a reaped process does not.
  return ::kill(pid, 0) != 0 && errno == ESRCH;
}

inline bool isZombie(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const std::size_t end = line.rfind(')');
  return end != std::string::npos && line.compare(end, 3, ") Z") == 0;
}

// Asks without reaping anything.
inline bool noChildAtAll() {
  siginfo_t info{};
  return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == -1 && errno == ECHILD;
}

// The children of this process that have not ended, by pid.
inline std::set<pid_t> childProcesses() {
  std::set<pid_t> children;
  const pid_t self = ::getpid();
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const std::size_t end = line.rfind(')');
    if (end == std::string::npos) continue;
    std::istringstream fields(line.substr(end + 2));
    char state = 0;
    pid_t parent = 0;
    fields >> state >> parent;
    if (parent == self && state != 'Z') children.insert(static_cast<pid_t>(std::stol(name)));
  }
  return children;
}

// The pidfds this process has open.
inline std::size_t openPidDescriptors() {
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    if (std::filesystem::read_symlink(entry.path(), error).string() == "anon_inode:[pidfd]") ++count;
  }
  return count;
}

// A session's descriptors close and its programs are reaped as it goes; the
// error pipe is closed on the session's strand, a moment later.
inline bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 5s) {
  for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return condition();
}

}  // namespace lumaglot::testing_support::probes
