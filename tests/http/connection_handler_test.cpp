#include "http/connection_handler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "http/response.h"
#include "tests/support/loopback_client.h"
#include "wire/payloads.h"

namespace lumaglot {
namespace {

using namespace std::chrono_literals;
using test::LoopbackClient;
using End = LoopbackClient::End;

// What the stand-in router does: wait, then answer with what it was given, so
// a test can tell which request reached it.
struct RouteScript {
  std::chrono::milliseconds delay{0};
  std::size_t padding = 0;  // extra body bytes, for answers larger than a socket buffer
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
};

std::string echoBody(const ParsedHTTPRequest& request) {
  return request.method + " " + request.path + " " + std::to_string(request.body.size()) + " " +
         request.body.substr(0, 64);
}

std::string echoResponse(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

asio::awaitable<std::string> scriptedRoute(RouteScript script, ParsedHTTPRequest request) {
  ++*script.calls;
  if (script.delay > 0ms) {
    asio::steady_timer wait(co_await asio::this_coro::executor, script.delay);
    co_await wait.async_wait(asio::use_awaitable);
  }
  co_return echoResponse(echoBody(request) + std::string(script.padding, 'x'));
}

ConnectionSettings settingsFor(RouteScript script,
                               std::chrono::steady_clock::duration idleTimeout = 10s) {
  ConnectionSettings settings;
  settings.idleTimeout = idleTimeout;
  settings.route = [script](ParsedHTTPRequest request, Config) {
    return scriptedRoute(script, std::move(request));
  };
  return settings;
}

// A listener on 127.0.0.1, port 0, serving on its own serial queue. The
// destructor waits (bounded) until every handler is gone, which also checks
// that handlers free themselves once their connection is over.
class TestServer {
 public:
  // With a budget, connections are admitted as the listener admits them.
  explicit TestServer(ConnectionSettings connectionSettings, std::shared_ptr<ConnectionBudget> budget = nullptr)
      : budget(std::move(budget)) {
    settings.idleTimeout = connectionSettings.idleTimeout;
    // Every handler holds a copy of the router, so the use count of the token
    // tells how many handlers are still alive.
    settings.route = [token = liveness, inner = std::move(connectionSettings.route)](
                         ParsedHTTPRequest request, Config cfg) {
      return inner(std::move(request), std::move(cfg));
    };
    port = acceptor.local_endpoint().port();
    acceptNext();
    thread = std::thread([this] { queue.run(); });
  }

  ~TestServer() {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (liveness.use_count() > 2 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_LE(liveness.use_count(), 2) << "connection handlers still alive";
    queue.stop();
    thread.join();
  }

  std::uint16_t port = 0;

 private:
  void acceptNext() {
    acceptor.async_accept([this](const asio::error_code& ec, asio::ip::tcp::socket socket) {
      if (ec) return;
      if (!budget) {
        std::make_shared<ConnectionHandler>(std::move(socket), Config{}, settings)->start();
      } else if (std::optional<ConnectionTicket> ticket = budget->admit()) {
        std::make_shared<ConnectionHandler>(std::move(socket), Config{}, settings, std::move(*ticket))->start();
      } else {
        turnAway(std::move(socket));
      }
      acceptNext();
    });
  }

  asio::io_context queue{1};
  asio::ip::tcp::acceptor acceptor{queue, {asio::ip::address_v4::loopback(), 0}};
  std::shared_ptr<int> liveness = std::make_shared<int>(0);
  ConnectionSettings settings;
  std::shared_ptr<ConnectionBudget> budget;
  std::thread thread;
};

// Waits, bounded, until the condition holds.
template <typename Condition>
bool eventually(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

const std::string SERVICE_UNAVAILABLE =
    jsonResponse(503, "Service Unavailable", ErrorPayload{"Service Unavailable"}, std::nullopt);

TEST(ConnectionHandler, ConnectionsBeyondTheBoundAreTurnedAwayAtOnce) {
  RouteScript script;
  const auto budget = ConnectionBudget::create({.connections = 2, .bytes = MAX_BUFFERED_REQUEST_BYTES});
  TestServer server(settingsFor(script), budget);
  std::vector<LoopbackClient> idle;
  idle.emplace_back(server.port);
  idle.emplace_back(server.port);
  ASSERT_TRUE(eventually([&] { return budget->openConnections() == 2; }));

  LoopbackClient refused(server.port);
  const auto reply = refused.readUntilClosed(5s);
  EXPECT_EQ(reply.bytes, SERVICE_UNAVAILABLE);
  EXPECT_EQ(reply.end, End::closed);
  EXPECT_LT(reply.elapsed, 1s);

  idle.front().close();
  ASSERT_TRUE(eventually([&] { return budget->openConnections() == 1; }));
  const auto served = test::exchange(server.port, "GET /health HTTP/1.1\r\n\r\n", 5000ms);
  EXPECT_EQ(served.bytes, echoResponse("GET /health 0 "));
  EXPECT_EQ(*script.calls, 1);
}

std::string partOfAPost(std::size_t length, std::size_t sent) {
  return "POST /translate HTTP/1.1\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n" +
         std::string(sent, 'b');
}

// All connections share the request bytes: one that would take them past the
// budget gets 503, the others keep theirs, and an ended one gives its back.
TEST(ConnectionHandler, RequestBytesBeyondTheSharedBudgetGet503) {
  RouteScript script;
  constexpr std::size_t BUDGET = 4 * 1048576;
  const auto budget = ConnectionBudget::create({.connections = 8, .bytes = BUDGET});
  TestServer server(settingsFor(script), budget);

  auto holding = std::make_optional<LoopbackClient>(server.port);
  ASSERT_TRUE(holding->send(partOfAPost(4000000, 1500000)));
  ASSERT_TRUE(eventually([&] { return budget->heldBytes() >= 1500000; }));

  LoopbackClient over(server.port);
  over.send(partOfAPost(3000000, 3000000));
  const auto refused = over.readUntilClosed(5s);
  EXPECT_EQ(refused.bytes, SERVICE_UNAVAILABLE);
  EXPECT_EQ(refused.end, End::closed);

  holding.reset();
  ASSERT_TRUE(eventually([&] { return budget->heldBytes() == 0 && budget->openConnections() == 0; }));
  const auto served = test::exchange(server.port, partOfAPost(1000000, 1000000), 5000ms);
  EXPECT_EQ(served.bytes, echoResponse("POST /translate 1000000 " + std::string(64, 'b')));
  EXPECT_EQ(*script.calls, 1);
}

TEST(ConnectionHandler, AnswersARequestDeliveredOneByteAtATime) {
  RouteScript script;
  TestServer server(settingsFor(script));
  LoopbackClient client(server.port);
  ASSERT_TRUE(client.sendByteByByte(
      "post /translate?x=1 HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", 1ms));
  const auto reply = client.readUntilClosed(5s);
  EXPECT_EQ(reply.bytes, echoResponse("POST /translate?x=1 5 hello"));
  EXPECT_EQ(reply.end, End::closed);
  EXPECT_EQ(*script.calls, 1);
}

TEST(ConnectionHandler, AnswersTheLargestBody) {
  RouteScript script;
  TestServer server(settingsFor(script));
  const std::string body(MAX_HTTP_BODY_BYTES, 'b');
  const auto reply = test::exchange(
      server.port, "POST /translate HTTP/1.1\r\nContent-Length: 4194304\r\n\r\n" + body, 20000ms);
  EXPECT_EQ(reply.bytes, echoResponse("POST /translate 4194304 " + body.substr(0, 64)));
  EXPECT_EQ(reply.end, End::closed);
}

struct Rejection {
  const char* name;
  std::string request;
  int status;
  std::string text;
};

void PrintTo(const Rejection& rejection, std::ostream* out) { *out << rejection.name; }

class ConnectionHandlerRejects : public testing::TestWithParam<Rejection> {};

// The rejection is the parser's status and reason, its reason as the JSON
// error, no allow-origin line even for an extension, and the router is never
// asked. The client does not close its side: the answer comes without waiting
// for more bytes.
TEST_P(ConnectionHandlerRejects, WithTheParserStatusAndNoOrigin) {
  const Rejection& rejection = GetParam();
  RouteScript script;
  TestServer server(settingsFor(script));
  LoopbackClient client(server.port);
  ASSERT_TRUE(client.send(rejection.request));
  const auto reply = client.readUntilClosed(5s);

  const std::string body = R"({"error":")" + rejection.text + R"("})";
  EXPECT_EQ(reply.bytes, jsonResponse(rejection.status, rejection.text,
                                      ErrorPayload{rejection.text}, std::nullopt));
  EXPECT_EQ(reply.bytes.rfind("HTTP/1.1 " + std::to_string(rejection.status) + " " +
                                  rejection.text + "\r\n", 0),
            0u);
  EXPECT_TRUE(reply.bytes.ends_with("\r\n\r\n" + body)) << reply.bytes;
  EXPECT_EQ(reply.bytes.find("Access-Control-Allow-Origin"), std::string::npos);
  EXPECT_EQ(reply.end, End::closed);
  EXPECT_LT(reply.elapsed, 5s);
  EXPECT_EQ(*script.calls, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Parser, ConnectionHandlerRejects,
    testing::Values(
        Rejection{"HeadTooLarge",
                  "GET /health HTTP/1.1\r\nOrigin: chrome-extension://abc\r\nX-Pad: " +
                      std::string(MAX_HTTP_HEADER_BYTES, 'a'),
                  431, "Request Header Fields Too Large"},
        Rejection{"BodyTooLargeBeforeAnyBodyByte",
                  "POST /translate HTTP/1.1\r\nOrigin: moz-extension://abc\r\n"
                  "Content-Length: 4194305\r\n\r\n",
                  413, "Payload Too Large"},
        Rejection{"OneWordRequestLine", "GET\r\nOrigin: chrome-extension://abc\r\n\r\n", 400,
                  "Bad Request"},
        Rejection{"NegativeLength", "POST /translate HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 400,
                  "Bad Request"}),
    [](const auto& info) { return std::string(info.param.name); });

// A client that goes on sending the body of a rejected request still gets
// the rejection: closing with its bytes unread would reset the connection.
TEST(ConnectionHandler, RejectionReachesAClientStillSendingItsBody) {
  RouteScript script;
  TestServer server(settingsFor(script));
  LoopbackClient client(server.port);
  std::thread writer([&client] {
    client.send("POST /translate HTTP/1.1\r\nContent-Length: 4194305\r\n\r\n");
    client.send(std::string(MAX_HTTP_BODY_BYTES, 'b'));
  });
  const auto reply = client.readUntilClosed(10s);
  writer.join();
  EXPECT_EQ(reply.bytes, jsonResponse(413, "Payload Too Large", ErrorPayload{"Payload Too Large"},
                                      std::nullopt));
  EXPECT_EQ(reply.end, End::closed);
}

TEST(ConnectionHandler, ClosesASilentClientAtTheDeadlineWithoutAnswer) {
  TestServer server(settingsFor(RouteScript{}, 300ms));
  LoopbackClient client(server.port);
  const auto reply = client.readUntilClosed(5s);
  EXPECT_EQ(reply.bytes, "");
  EXPECT_EQ(reply.end, End::closed);
  EXPECT_GE(reply.elapsed, 250ms);
}

// Bytes that keep arriving do not extend the deadline: it counts from
// acceptance, not from the last delivery.
TEST(ConnectionHandler, DeadlineIsNotExtendedByTrickledBytes) {
  RouteScript script;
  TestServer server(settingsFor(script, 300ms));
  LoopbackClient client(server.port);
  std::atomic<bool> stop = false;
  std::thread trickle([&] {
    const std::string head = "POST /translate HTTP/1.1\r\nX-Slow: ";
    ASSERT_TRUE(client.send(head));
    for (int i = 0; i < 60 && !stop; ++i) {
      if (!client.send("a")) break;
      std::this_thread::sleep_for(50ms);
    }
  });
  const auto reply = client.readUntilClosed(5s);
  stop = true;
  trickle.join();
  EXPECT_EQ(reply.bytes, "");
  EXPECT_NE(reply.end, End::timedOut);
  EXPECT_GE(reply.elapsed, 250ms);
  EXPECT_LT(reply.elapsed, 2s);
  EXPECT_EQ(*script.calls, 0);
}

// The one test of the real 15-second value.
TEST(ConnectionHandler, ProductDeadlineClosesHalfARequestAfterFifteenSeconds) {
  TestServer server(ConnectionSettings{});
  LoopbackClient client(server.port);
  ASSERT_TRUE(client.send("GET /health HTTP/1.1\r\nHost: x\r\n"));
  const auto reply = client.readUntilClosed(25s);
  EXPECT_EQ(reply.bytes, "");
  EXPECT_EQ(reply.end, End::closed);
  EXPECT_GE(reply.elapsed, 14500ms);
  EXPECT_LT(reply.elapsed, 20s);
}

TEST(ConnectionHandler, HalfCloseBeforeACompleteRequestClosesWithoutAnswer) {
  RouteScript script;
  TestServer server(settingsFor(script, 10s));
  LoopbackClient client(server.port);
  ASSERT_TRUE(client.send("POST /translate HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc"));
  client.shutdownSend();
  const auto reply = client.readUntilClosed(5s);
  EXPECT_EQ(reply.bytes, "");
  EXPECT_EQ(reply.end, End::closed);
  EXPECT_EQ(*script.calls, 0);
}

TEST(ConnectionHandler, AnswersACompleteRequestFollowedByAHalfClose) {
  RouteScript script;
  TestServer server(settingsFor(script));
  LoopbackClient client(server.port);
  ASSERT_TRUE(client.send("GET /health HTTP/1.1\r\n\r\n"));
  client.shutdownSend();
  const auto reply = client.readUntilClosed(5s);
  EXPECT_EQ(reply.bytes, echoResponse("GET /health 0 "));
  EXPECT_EQ(reply.end, End::closed);
}

TEST(ConnectionHandler, AnswersOnlyTheFirstOfTwoRequestsBackToBack) {
  RouteScript script;
  script.delay = 200ms;  // the third request arrives while the first is routed
  TestServer server(settingsFor(script));
  LoopbackClient client(server.port);
  ASSERT_TRUE(client.send("GET /first HTTP/1.1\r\n\r\nGET /second HTTP/1.1\r\n\r\n"));
  std::this_thread::sleep_for(10ms);
  client.send("GET /third HTTP/1.1\r\n\r\n");
  const auto reply = client.readUntilClosed(5s);
  EXPECT_EQ(reply.bytes, echoResponse("GET /first 0 "));
  EXPECT_EQ(reply.end, End::closed);
  EXPECT_EQ(*script.calls, 1);
}

TEST(ConnectionHandler, TranslationSlowerThanTheDeadlineIsStillAnswered) {
  RouteScript script;
  // Wide margins: on a loaded machine the request must still arrive well
  // before the deadline, and the routing must still end well after it.
  script.delay = 3000ms;
  TestServer server(settingsFor(script, 2000ms));
  LoopbackClient client(server.port);
  std::this_thread::sleep_for(1000ms);  // half the deadline gone before the request
  ASSERT_TRUE(client.send("POST /translate HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}"));
  const auto reply = client.readUntilClosed(10s);
  EXPECT_EQ(reply.bytes, echoResponse("POST /translate 2 {}"));
  EXPECT_EQ(reply.end, End::closed);
}

// The answer is larger than the socket buffers, so sending it to the reset
// connection fails; that must neither raise SIGPIPE (this test process does
// not ignore it) nor stop the server.
TEST(ConnectionHandler, PeerThatHasGoneDoesNotStopTheServer) {
  RouteScript script;
  script.delay = 200ms;
  script.padding = 16 * 1024 * 1024;
  TestServer server(settingsFor(script));
  {
    LoopbackClient client(server.port);
    ASSERT_TRUE(client.send("GET /gone HTTP/1.1\r\n\r\n"));
    std::this_thread::sleep_for(50ms);
    client.resetOnClose();
  }
  std::this_thread::sleep_for(400ms);
  const auto reply = test::exchange(server.port, "GET /next HTTP/1.1\r\n\r\n", 20000ms);
  EXPECT_EQ(reply.bytes, echoResponse("GET /next 0 " + std::string(script.padding, 'x')));
  EXPECT_EQ(*script.calls, 2);
}

// A head of exactly 16384 bytes announcing the largest body: the complete
// request would be 4210692 bytes, so a buffer of 4210690 is still incomplete
// and over the limit.
TEST(ConnectionHandler, GivesUpAnIncompleteBufferOverTheLimit) {
  RouteScript script;
  TestServer server(settingsFor(script, 30s));
  std::string head = "POST /translate HTTP/1.1\r\nContent-Length: 4194304\r\nX-Pad: ";
  head += std::string(MAX_HTTP_HEADER_BYTES - head.size(), 'p');
  ASSERT_EQ(head.size(), 16384u);
  const std::string bytes = head + "\r\n\r\n" + std::string(MAX_HTTP_BODY_BYTES - 2, 'b');
  ASSERT_GT(bytes.size(), MAX_HTTP_BUFFER_BYTES);
  LoopbackClient client(server.port);
  ASSERT_TRUE(client.send(bytes));
  const auto reply = client.readUntilClosed(10s);
  EXPECT_EQ(reply.bytes, "");
  EXPECT_NE(reply.end, End::timedOut);
  EXPECT_EQ(*script.calls, 0);
}

TEST(ConnectionHandler, AnswersTwoHundredConcurrentClients) {
  constexpr int clients = 200;
  RouteScript script;
  script.delay = 20ms;
  TestServer server(settingsFor(script));
  std::vector<LoopbackClient::Received> replies(clients);
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] {
      const std::string body = "text " + std::to_string(i);
      replies[i] = test::exchange(server.port,
                                  "POST /client/" + std::to_string(i) +
                                      " HTTP/1.1\r\nContent-Length: " +
                                      std::to_string(body.size()) + "\r\n\r\n" + body,
                                  20000ms);
    });
  }
  for (auto& thread : threads) thread.join();
  for (int i = 0; i < clients; ++i) {
    const std::string body = "text " + std::to_string(i);
    EXPECT_EQ(replies[i].bytes,
              echoResponse("POST /client/" + std::to_string(i) + " " +
                           std::to_string(body.size()) + " " + body))
        << "client " << i;
    EXPECT_EQ(replies[i].end, End::closed) << "client " << i;
  }
  EXPECT_EQ(*script.calls, clients);
}

}  // namespace
}  // namespace lumaglot
