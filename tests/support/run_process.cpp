/*
 * Starts child processes and, in runProcess, feeds and drains one until it is finished.
 * startProcess builds the environment and argument arrays and spawns the program on three given
 * descriptors. runProcess makes those descriptors, closes its copies of the child's ends, then
 * serves output, error and input in a single poll loop, since waiting on one pipe alone could
 * leave the child stuck on another. The child is reaped last, after the pipes are closed.
 */
#include "tests/support/run_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <string_view>

extern char** environ;

namespace lumaglot {
namespace {

// Copies each inherited entry whose name is not in changes, then appends the changes that have a
// value. With A=1 inherited, a change of A to 2 drops the old entry and adds A=2, while A without
// a value only drops it.
std::vector<std::string> changedEnvironment(const EnvironmentChanges& changes) {
  std::vector<std::string> result;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    if (!changes.contains(text.substr(0, text.find('=')))) result.push_back(text);
  }
  for (const auto& [name, value] : changes) {
    if (value) result.push_back(name + "=" + *value);
  }
  return result;
}

// The result points into texts, which must outlive it and stay unmodified. The null at the end is
// how posix_spawn finds the end of the array.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> result;
  for (std::string& text : texts) result.push_back(text.data());
  result.push_back(nullptr);
  return result;
}

void closePipe(int (&ends)[2]) {
  ::close(ends[0]);
  ::close(ends[1]);
}

}  // namespace

pid_t startProcess(const std::vector<std::string>& arguments, const EnvironmentChanges& environment, int input,
                   int output, int error) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The duplicates on 0, 1 and 2 do not carry the close-on-exec flag, so they survive into the
  // program while the pipe descriptors they came from do not.
  posix_spawn_file_actions_adddup2(&actions, input, 0);
  posix_spawn_file_actions_adddup2(&actions, output, 1);
  posix_spawn_file_actions_adddup2(&actions, error, 2);
  std::vector<std::string> args = arguments;
  std::vector<std::string> env = changedEnvironment(environment);
  std::vector<char*> argv = pointers(args);
  std::vector<char*> envp = pointers(env);
  pid_t pid = -1;
  // The path is used as given, without a search through PATH. The error comes back as the return
  // value, not in errno.
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    throw std::runtime_error(std::string("cannot start ") + argv[0] + ": " + std::strerror(spawned));
  }
  return pid;
}

ProcessResult runProcess(const std::vector<std::string>& arguments, const EnvironmentChanges& environment,
                         std::chrono::seconds deadline, const std::optional<std::string>& standardInput) {
  int in[2];
  int out[2];
  int err[2];
  if (standardInput) {
    // Without close-on-exec the child would inherit the writing end of its own input and never see
    // that input end.
    if (pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    // A child that stops reading early must fail a write here, not end the test.
    std::signal(SIGPIPE, SIG_IGN);
  } else {
    in[0] = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    in[1] = -1;
    if (in[0] < 0) throw std::runtime_error("cannot open /dev/null");
  }
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_t pid = -1;
  try {
    pid = startProcess(arguments, environment, in[0], out[1], err[1]);
  } catch (...) {
    closePipe(in);
    closePipe(out);
    closePipe(err);
    throw;
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);

  // The child's ends had to be closed here first: while this process held a writing end, reading
  // the output would never reach its end.
  std::string_view unwritten = standardInput ? std::string_view(*standardInput) : std::string_view();
  if (in[1] >= 0) {
    ::fcntl(in[1], F_SETFL, ::fcntl(in[1], F_GETFL) | O_NONBLOCK);
    // Input that is given but empty ends at once, as there is nothing for the loop to write.
    if (unwritten.empty()) {
      ::close(in[1]);
      in[1] = -1;
    }
  }
  ProcessResult result;
  // Output and error first; the input, while any is left, last.
  pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {in[1], POLLOUT, 0}};
  std::string* sinks[2] = {&result.standardOutput, &result.standardError};
  // Counts only output and error, so input the child has not read does not keep the loop going.
  int open = 2;
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (open > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timedOut = true;
      kill(pid, SIGKILL);
      break;
    }
    if (poll(fds, fds[2].fd >= 0 ? 3 : 2, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      // Tests for any event, not just POLLIN: a hang-up may come alone, and the read must still
      // happen to find the end.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
    if (fds[2].fd >= 0 && fds[2].revents != 0) {
      // The pipe is non-blocking, so a long input goes in by parts and the loop keeps draining
      // output in between.
      const ssize_t n = write(fds[2].fd, unwritten.data(), unwritten.size());
      if (n > 0) unwritten.remove_prefix(static_cast<std::size_t>(n));
      // Done, or the child stopped reading: either way its input ends here.
      if (unwritten.empty() || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        close(fds[2].fd);
        fds[2].fd = -1;
      }
    }
  }
  // Some are still open when the loop was left early, by the deadline or a failed poll.
  for (const pollfd& fd : fds) {
    if (fd.fd >= 0) close(fd.fd);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by a signal, such as the kill at the deadline, keeps the exit status -1.
  if (WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
  return result;
}

}  // namespace lumaglot
