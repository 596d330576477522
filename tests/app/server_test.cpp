// Server mode through the built binary: the listening line, the bind rule,
// a port in use, and a process that runs out of descriptors.
#include "app/server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "http/response.h"
#include "tests/support/loopback_client.h"
#include "tests/support/run_process.h"

namespace lumaglot {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::canConnect;
using test::LoopbackClient;

// A lumaglot child with its standard error on a pipe. The destructor kills it
// (by its pid) and reaps it.
class ServerProcess {
 public:
  explicit ServerProcess(const std::vector<std::string>& arguments, EnvironmentChanges environment = {}) {
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    stderrFd = pipeFds[0];
    const int nullFd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    std::vector<std::string> all{LUMAGLOT_BINARY};
    all.insert(all.end(), arguments.begin(), arguments.end());
    try {
      pid = startProcess(all, environment, nullFd, nullFd, pipeFds[1]);
    } catch (...) {
      ::close(nullFd);
      ::close(pipeFds[1]);
      ::close(stderrFd);
      throw;
    }
    ::close(nullFd);
    ::close(pipeFds[1]);
  }

  ~ServerProcess() {
    if (!exited) {
      ::kill(pid, SIGKILL);
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
    ::close(stderrFd);
  }

  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // The next line of standard error without its newline; empty when none
  // comes within the limit.
  std::string readLine(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
      const auto end = received.find('\n');
      if (end != std::string::npos) {
        std::string line = received.substr(0, end);
        received.erase(0, end + 1);
        return line;
      }
      if (!readMore(deadline)) return "";
    }
  }

  // Everything written to standard error until the process closes it or the
  // limit passes.
  std::string readRest(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (readMore(deadline)) {
    }
    return std::exchange(received, std::string());
  }

  // The exit status, or nothing while it still runs after the limit.
  std::optional<int> waitExit(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        exited = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (Clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(10ms);
    }
  }

  pid_t pid = -1;

 private:
  bool readMore(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= 0ms) return false;
    pollfd p{stderrFd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) != 1) return false;
    char chunk[4096];
    const ssize_t got = ::read(stderrFd, chunk, sizeof chunk);
    if (got <= 0) return false;
    received.append(chunk, static_cast<std::size_t>(got));
    return true;
  }

  int stderrFd = -1;
  bool exited = false;
  std::string received;
};

std::string listeningLine(const std::string& host, std::uint16_t port) {
  return "lumaglot listening on http://" + host + ":" + std::to_string(port);
}

// 127.0.0.2 is a loopback address too, but a listener bound to 127.0.0.1
// does not accept there; one bound to all IPv4 interfaces does.
constexpr const char* OTHER_LOOPBACK_ADDRESS = "127.0.0.2";

TEST(Server, ListensOnLoopbackOnlyAndShowsThePort) {
  const std::uint16_t port = test::freeTCPPort();
  ServerProcess server({"--port", std::to_string(port)});
  EXPECT_EQ(server.readLine(10s), listeningLine("127.0.0.1", port));
  EXPECT_TRUE(canConnect(port));
  EXPECT_FALSE(canConnect(port, OTHER_LOOPBACK_ADDRESS));
  EXPECT_EQ(server.waitExit(0ms), std::nullopt);
}

struct BindCase {
  const char* name;
  std::string host;
  bool loopbackOnly;
};

void PrintTo(const BindCase& bind, std::ostream* out) { *out << bind.name; }

class ServerBinds : public testing::TestWithParam<BindCase> {};

// The line shows the host text as given; only the two loopback spellings
// keep the listener on 127.0.0.1.
TEST_P(ServerBinds, AsTheHostTextSays) {
  const BindCase& bind = GetParam();
  const std::uint16_t port = test::freeTCPPort("0.0.0.0");
  ServerProcess server({"--host", bind.host, "--port", std::to_string(port)});
  ASSERT_EQ(server.readLine(10s), listeningLine(bind.host, port));
  EXPECT_TRUE(canConnect(port));
  EXPECT_EQ(canConnect(port, OTHER_LOOPBACK_ADDRESS), !bind.loopbackOnly);
}

INSTANTIATE_TEST_SUITE_P(Hosts, ServerBinds,
                         testing::Values(BindCase{"Localhost", "localhost", true},
                                         BindCase{"LoopbackAddress", "127.0.0.1", true},
                                         BindCase{"LocalhostInCapitals", "LOCALHOST", false},
                                         BindCase{"AnyAddress", "0.0.0.0", false},
                                         BindCase{"OtherAddress", "127.0.0.2", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Server, SecondInstanceOnAPortInUseFailsWithStatusOne) {
  const std::uint16_t port = test::freeTCPPort();
  ServerProcess first({"--port", std::to_string(port)});
  ASSERT_EQ(first.readLine(10s), listeningLine("127.0.0.1", port));

  ServerProcess second({"--port", std::to_string(port)});
  EXPECT_EQ(second.waitExit(10s), std::optional<int>(1));
  const std::string diagnostics = second.readRest(1s);
  EXPECT_EQ(diagnostics.rfind("Failed to start listener: ", 0), 0u) << diagnostics;
  EXPECT_TRUE(diagnostics.ends_with("\n"));
  EXPECT_EQ(diagnostics.find("listening"), std::string::npos) << diagnostics;
  EXPECT_TRUE(canConnect(port));  // the first one still serves
}

// The whole path from the listener through the handler and the router: a
// preflight from an extension gets the 204 with its origin echoed, byte for
// byte, and a web page's origin is refused.
TEST(Server, AnswersRealConnectionsThroughTheRouter) {
  const std::uint16_t port = test::freeTCPPort();
  ServerProcess server({"--port", std::to_string(port), "--token", "secret"});
  ASSERT_EQ(server.readLine(10s), listeningLine("127.0.0.1", port));

  const auto preflight = test::exchange(
      port, "OPTIONS /translate HTTP/1.1\r\nOrigin: chrome-extension://abc\r\n\r\n");
  EXPECT_EQ(preflight.bytes,
            buildHTTPResponse(204, "No Content", std::nullopt, "chrome-extension://abc"));
  EXPECT_EQ(preflight.end, LoopbackClient::End::closed);

  const auto refused =
      test::exchange(port, "GET /health HTTP/1.1\r\nOrigin: https://example.com\r\n\r\n");
  EXPECT_EQ(refused.bytes.rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u) << refused.bytes;

  const auto unauthorized = test::exchange(
      port, "POST /translate HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}");
  EXPECT_EQ(unauthorized.bytes.rfind("HTTP/1.1 401 Unauthorized\r\n", 0), 0u)
      << unauthorized.bytes;
}

// A failed accept (out of descriptors) is not a listener failure: the server
// pauses, keeps accepting once connections have closed, and answers again.
// Bad pipeline settings stop every run mode before it starts: one line on
// standard error, status 1, and no listener (a server that listened would run
// until the deadline).
struct RefusedSetting {
  const char* name;
  std::vector<std::string> arguments;
  EnvironmentChanges environment;
  const char* variable;
};
class ServerRefusesSettings : public testing::TestWithParam<RefusedSetting> {};
TEST_P(ServerRefusesSettings, BeforeAnyModeStarts) {
  std::vector<std::string> all{LUMAGLOT_BINARY};
  all.insert(all.end(), GetParam().arguments.begin(), GetParam().arguments.end());
  const ProcessResult result = runProcess(all, GetParam().environment, 20s);
  EXPECT_FALSE(result.timedOut);
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(result.standardError.rfind(GetParam().variable, 0), 0u) << result.standardError;
  EXPECT_EQ(std::count(result.standardError.begin(), result.standardError.end(), '\n'), 1) << result.standardError;
  EXPECT_EQ(result.standardOutput, "");
}
INSTANTIATE_TEST_SUITE_P(Modes, ServerRefusesSettings, testing::Values(
    RefusedSetting{"ServerWithZeroPipelines", {"--port", "0"}, {{"LUMAGLOT_PIPELINES", "0"}}, "LUMAGLOT_PIPELINES"},
    RefusedSetting{"ServerWithSeventeenPipelines", {"--port", "0"}, {{"LUMAGLOT_PIPELINES", "17"}},
                   "LUMAGLOT_PIPELINES"},
    RefusedSetting{"ServerWithAWordForIdle", {"--port", "0"}, {{"LUMAGLOT_IDLE_SECONDS", "soon"}},
                   "LUMAGLOT_IDLE_SECONDS"},
    RefusedSetting{"NativeMessaging", {"--native-messaging"}, {{"LUMAGLOT_PIPELINES", "x"}}, "LUMAGLOT_PIPELINES"},
    RefusedSetting{"TestTranslation", {"--test", "Hello", "en", "es"}, {{"LUMAGLOT_IDLE_SECONDS", "-5"}},
                   "LUMAGLOT_IDLE_SECONDS"},
    RefusedSetting{"ServerWithNoConnections", {"--port", "0"}, {{"LUMAGLOT_MAX_CONNECTIONS", "0"}},
                   "LUMAGLOT_MAX_CONNECTIONS"},
    RefusedSetting{"ServerWithTooManyConnections", {"--port", "0"}, {{"LUMAGLOT_MAX_CONNECTIONS", "65537"}},
                   "LUMAGLOT_MAX_CONNECTIONS"},
    RefusedSetting{"ServerWithSignedConnections", {"--port", "0"}, {{"LUMAGLOT_MAX_CONNECTIONS", "+8"}},
                   "LUMAGLOT_MAX_CONNECTIONS"},
    RefusedSetting{"NativeMessagingWithAWordForConnections", {"--native-messaging"},
                   {{"LUMAGLOT_MAX_CONNECTIONS", "many"}}, "LUMAGLOT_MAX_CONNECTIONS"}),
    [](const auto& info) { return std::string(info.param.name); });

// LUMAGLOT_MAX_CONNECTIONS reaches the listener: beyond it a connection is
// answered 503 at once, and served again once one has closed.
TEST(Server, TurnsAwayConnectionsBeyondTheBound) {
  const std::uint16_t port = test::freeTCPPort();
  ServerProcess server({"--port", std::to_string(port)}, {{"LUMAGLOT_MAX_CONNECTIONS", "2"}});
  ASSERT_EQ(server.readLine(10s), listeningLine("127.0.0.1", port));
  std::vector<LoopbackClient> idle;
  idle.emplace_back(port);
  idle.emplace_back(port);
  const auto refused = test::exchange(port, "OPTIONS /translate HTTP/1.1\r\n\r\n", 5000ms);
  EXPECT_EQ(refused.bytes.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << refused.bytes;
  EXPECT_LT(refused.elapsed, 1s);

  idle.clear();
  std::string answer;
  for (int attempt = 0; attempt < 50 && !answer.starts_with("HTTP/1.1 204"); ++attempt) {
    std::this_thread::sleep_for(20ms);
    answer = test::exchange(port, "OPTIONS /translate HTTP/1.1\r\n\r\n", 5000ms).bytes;
  }
  EXPECT_EQ(answer.rfind("HTTP/1.1 204 No Content\r\n", 0), 0u) << answer;
}

TEST(Server, KeepsAcceptingAfterRunningOutOfDescriptors) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers check memory through a pipe of their own, which a process
  // without descriptors cannot make: they would report faults that are not.
  GTEST_SKIP() << "needs a build without sanitizers";
#endif
  const std::uint16_t port = test::freeTCPPort();
  ServerProcess server({"--port", std::to_string(port)});
  ASSERT_EQ(server.readLine(10s), listeningLine("127.0.0.1", port));
  const rlimit few{16, 16};
  ASSERT_EQ(::prlimit(server.pid, RLIMIT_NOFILE, &few, nullptr), 0);

  std::vector<LoopbackClient> idle;
  for (int i = 0; i < 40; ++i) idle.emplace_back(port);  // the kernel completes them all
  LoopbackClient waiting(port);
  ASSERT_TRUE(waiting.send("GET\r\n\r\n"));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(server.waitExit(0ms), std::nullopt) << server.readRest(1s);
  idle.clear();

  const auto reply = waiting.readUntilClosed(10s);
  EXPECT_EQ(reply.bytes.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << reply.bytes;
  EXPECT_EQ(reply.end, LoopbackClient::End::closed);
  EXPECT_EQ(server.waitExit(0ms), std::nullopt) << server.readRest(1s);
}

}  // namespace
}  // namespace lumaglot
