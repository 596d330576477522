/*
 * Drives handleHTTP from a request to the finished response bytes, then takes those bytes apart to
 * check status, headers and body. The tables fix the order of the rules: host and origin are
 * judged first, then preflights are answered, then health, and the token is checked before any
 * other route is looked up. Token checking and string comparison also have direct tests of their
 * own. Routes that translate or report health run against a scripted engine and recognizer, with
 * the shared session cache emptied before and after each such test. Expected texts often come from
 * the same functions the server uses, so those tests check the wiring and not the wording.
 */
#include "http/router.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/bridge_error.h"
#include "http/response.h"
#include "service/health_report.h"
#include "sessions/session_cache.h"
#include "tests/support/run_coroutine.h"
#include "tests/support/scripted_engine.h"

namespace lumaglot {
namespace {

const std::string TOKEN = "s3cret-token";
const std::string EXTENSION = "chrome-extension://abcdef";
const std::string ORIGIN_MESSAGE = "허용되지 않은 Origin입니다.";
const std::string TOKEN_MESSAGE = "인증 토큰이 올바르지 않습니다.";
const std::string ROUTE_MESSAGE = "지원하지 않는 경로입니다: ";

// No parser runs here, so the header names must already be in the lower case that the handler
// looks up. The authority is not set; the host tests fill it in afterwards.
ParsedHTTPRequest makeRequest(std::string method, std::string path,
                              std::map<std::string, std::string> headers = {},
                              std::string body = "") {
  return {.method = std::move(method), .path = std::move(path), .headers = std::move(headers),
          .body = std::move(body)};
}

// An empty token switches authorization off; the other settings keep their defaults.
Config configWithToken(std::string token) {
  Config cfg;
  cfg.token = std::move(token);
  return cfg;
}

// Runs the handler's coroutine to its end and hands back the raw response bytes, so the tests can
// stay ordinary synchronous code.
std::string respond(ParsedHTTPRequest request, Config cfg) {
  return runOnPool(handleHTTP(std::move(request), std::move(cfg)));
}

// A response taken apart: the status, the header lines and the body.
struct Response {
  int status = 0;
  std::map<std::string, std::string> headers;
  std::string body;

  // Tells an absent header (nullopt) from one with an empty value. The name must match the case in
  // which the server wrote it.
  std::optional<std::string> header(const std::string& name) const {
    const auto found = headers.find(name);
    return found == headers.end() ? std::nullopt : std::optional(found->second);
  }
  // Throws when the body is not JSON or has no "error" member, which fails the calling test. Do
  // not call it on a response without a body, such as a 204.
  std::string errorMessage() const { return nlohmann::json::parse(body).at("error"); }
};

// Splits at the first empty line, so later empty lines stay in the body. Header lines go into a
// map, which means a repeated name would keep only its last value; tests that care about order or
// repetition compare the raw bytes instead.
Response parseResponse(const std::string& bytes) {
  Response response;
  const std::size_t headEnd = bytes.find("\r\n\r\n");
  EXPECT_NE(headEnd, std::string::npos) << bytes;
  const std::string head = bytes.substr(0, headEnd);
  response.body = bytes.substr(headEnd + 4);
  std::size_t lineStart = head.find("\r\n") + 2;
  // "HTTP/1.1 " is nine characters long, so the three status digits start at offset 9.
  response.status = std::stoi(head.substr(9, 3));
  while (lineStart < head.size()) {
    std::size_t lineEnd = head.find("\r\n", lineStart);
    // The head was cut just before the empty line, so its last header line has no line break of
    // its own and runs to the end.
    if (lineEnd == std::string::npos) {
      lineEnd = head.size();
    }
    const std::string line = head.substr(lineStart, lineEnd - lineStart);
    const std::size_t colon = line.find(": ");
    response.headers[line.substr(0, colon)] = line.substr(colon + 2);
    lineStart = lineEnd + 2;
  }
  return response;
}

struct RuleCase {
  const char* name;
  ParsedHTTPRequest request;
  std::string token;  // empty: no token required
  int status;
  std::optional<std::string> message;  // the ErrorPayload's error; absent: no body expected
  // Absent when the request named no origin and also when its origin was refused, since a refusal
  // must not echo it.
  std::optional<std::string> echoedOrigin;
};

void PrintTo(const RuleCase& row, std::ostream* out) { *out << row.name; }

class HandleHTTPRules : public testing::TestWithParam<RuleCase> {};

// Checks the echoed origin on error responses too, because a browser lets the extension read a 401
// or 404 only if that header is there.
TEST_P(HandleHTTPRules, AnswerInTheirOrder) {
  const RuleCase& row = GetParam();
  const Response response = parseResponse(respond(row.request, configWithToken(row.token)));
  EXPECT_EQ(response.status, row.status);
  EXPECT_EQ(response.header("Access-Control-Allow-Origin"), row.echoedOrigin);
  if (row.message) {
    EXPECT_EQ(response.errorMessage(), *row.message);
  } else {
    EXPECT_EQ(response.body, "");
  }
}

// Built from EXTENSION and TOKEN during static initialization, which follows the order of
// definition within a file, so those constants must stay above these maps.
const std::map<std::string, std::string> EXTENSION_ONLY{{"origin", EXTENSION}};
const std::map<std::string, std::string> WITH_TOKEN{{"origin", EXTENSION},
                                                    {"authorization", "Bearer " + TOKEN}};

INSTANTIATE_TEST_SUITE_P(
    Cases, HandleHTTPRules,
    testing::Values(
        RuleCase{"WebOriginOnHealth",
                 makeRequest("GET", "/health", {{"origin", "https://www.example.com"}}), "", 403,
                 ORIGIN_MESSAGE, std::nullopt},
        RuleCase{"EmptyOriginHeader", makeRequest("GET", "/health", {{"origin", ""}}), "", 403,
                 ORIGIN_MESSAGE, std::nullopt},
        RuleCase{"WebOriginOnPreflight",
                 makeRequest("OPTIONS", "/translate", {{"origin", "https://evil.example"}}), "",
                 403, ORIGIN_MESSAGE, std::nullopt},
        RuleCase{"ForgedOriginEvenWithAValidToken",
                 makeRequest("POST", "/translate",
                             {{"origin", EXTENSION + "\r\nX-Injected: 1"},
                              {"authorization", "Bearer " + TOKEN}}),
                 TOKEN, 403, ORIGIN_MESSAGE, std::nullopt},
        RuleCase{"PreflightNeedsNoToken", makeRequest("OPTIONS", "/translate", EXTENSION_ONLY),
                 TOKEN, 204, std::nullopt, EXTENSION},
        RuleCase{"PreflightOfAnyPath", makeRequest("OPTIONS", "/no/such/path?x=1", EXTENSION_ONLY),
                 TOKEN, 204, std::nullopt, EXTENSION},
        RuleCase{"PreflightWithoutOrigin", makeRequest("OPTIONS", "/translate"), TOKEN, 204,
                 std::nullopt, std::nullopt},
        RuleCase{"TrimmedOriginEchoed",
                 makeRequest("OPTIONS", "/translate", {{"origin", " " + EXTENSION + "\r\n"}}), "",
                 204, std::nullopt, EXTENSION},
        RuleCase{"MissingToken", makeRequest("POST", "/translate", EXTENSION_ONLY), TOKEN, 401,
                 TOKEN_MESSAGE, EXTENSION},
        RuleCase{"WrongTokenOnTheTranslationRoute",
                 makeRequest("POST", "/v1/translate", {{"authorization", "Bearer wrong"}}), TOKEN,
                 401, TOKEN_MESSAGE, std::nullopt},
        RuleCase{"UnauthorizedBeforeNotFound", makeRequest("GET", "/nope", EXTENSION_ONLY), TOKEN,
                 401, TOKEN_MESSAGE, EXTENSION},
        RuleCase{"GetOfTranslateWithoutToken", makeRequest("GET", "/translate"), TOKEN, 401,
                 TOKEN_MESSAGE, std::nullopt},
        RuleCase{"GetOfTranslateWithToken", makeRequest("GET", "/translate", WITH_TOKEN), TOKEN,
                 404, ROUTE_MESSAGE + "/translate", EXTENSION},
        RuleCase{"PostOfHealth", makeRequest("POST", "/health", WITH_TOKEN), TOKEN, 404,
                 ROUTE_MESSAGE + "/health", EXTENSION},
        RuleCase{"HeadOfHealth", makeRequest("HEAD", "/health"), "", 404, ROUTE_MESSAGE + "/health",
                 std::nullopt},
        RuleCase{"UnknownPathWithQueryString", makeRequest("GET", "/nope?x=1&y=2", WITH_TOKEN),
                 TOKEN, 404, ROUTE_MESSAGE + "/nope", EXTENSION},
        RuleCase{"NoTokenConfiguredIgnoresAuthorization",
                 makeRequest("GET", "/nope", {{"authorization", "Bearer whatever"}}), "", 404,
                 ROUTE_MESSAGE + "/nope", std::nullopt},
        RuleCase{"RoutesAreCaseSensitive", makeRequest("GET", "/Health"), "", 404,
                 ROUTE_MESSAGE + "/Health", std::nullopt},
        RuleCase{"TrailingSlashIsAnotherRoute", makeRequest("POST", "/translate/"), "", 404,
                 ROUTE_MESSAGE + "/translate/", std::nullopt},
        RuleCase{"NoPercentDecoding", makeRequest("POST", "/%74ranslate"), "", 404,
                 ROUTE_MESSAGE + "/%74ranslate", std::nullopt},
        RuleCase{"PathOfOnlyQuestionMarks", makeRequest("GET", "??"), "", 404, ROUTE_MESSAGE + "??",
                 std::nullopt},
        RuleCase{"EmptyPath", makeRequest("GET", ""), "", 404, ROUTE_MESSAGE, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// A decoding failure's description is the reader's own wording, so the test
// asks the reader for it.
TEST(HandleHTTP, DecodingFailureAnswersWithTheDecodersDescription) {
  // The bodies fail in different ways: no input, JSON cut short, valid JSON without "to", and a
  // byte that is not UTF-8. The request carries a valid origin and token, so that decoding is the
  // first step able to fail.
  for (const std::string body : {"", "{\"texts\":", R"({"texts":["a"]})", "\xff"}) {
    for (const std::string path : {"/translate", "/v1/translate?x=1"}) {
      const Response response = parseResponse(
          respond(makeRequest("POST", path, WITH_TOKEN, body), configWithToken(TOKEN)));
      EXPECT_EQ(response.status, 400) << body;
      EXPECT_EQ(response.header("Access-Control-Allow-Origin"), EXTENSION);
      std::string message;
      try {
        decodeTranslateRequest(body);
        ADD_FAILURE() << "decoded " << body;
      } catch (const std::exception& e) {
        message = e.what();
      }
      // Without this, a decoder that threw an empty description would let two empty strings
      // compare equal below.
      EXPECT_FALSE(message.empty());
      EXPECT_EQ(response.errorMessage(), message) << body;
    }
  }
}

// Comparing whole responses shows that the preflight adds nothing of its own and that the
// request's body has no effect.
TEST(HandleHTTP, PreflightIsExactlyTheNoContentResponse) {
  EXPECT_EQ(respond(makeRequest("OPTIONS", "/translate", EXTENSION_ONLY, "{}"),
                    configWithToken(TOKEN)),
            buildHTTPResponse(204, "No Content", std::nullopt, EXTENSION));
}

// "/" is a health path that needs no token, so the 403 can only come from the origin, which is
// judged before routing.
TEST(HandleHTTP, ForbiddenCarriesNoOriginLines) {
  EXPECT_EQ(respond(makeRequest("GET", "/", {{"origin", "https://www.example.com"}}),
                    configWithToken("")),
            jsonResponse(403, "Forbidden", ErrorPayload{ORIGIN_MESSAGE}, std::nullopt));
}

struct AuthCase {
  const char* name;
  std::string token;
  std::map<std::string, std::string> headers;
  bool passes;
};

void PrintTo(const AuthCase& row, std::ostream* out) { *out << row.name; }

class CheckAuth : public testing::TestWithParam<AuthCase> {};

// Calls checkAuth directly, so a refusal here is a plain false and no routing or origin rule can
// hide it.
TEST_P(CheckAuth, AcceptsOnlyTheConfiguredToken) {
  const AuthCase& row = GetParam();
  EXPECT_EQ(checkAuth(makeRequest("POST", "/translate", row.headers), configWithToken(row.token)),
            row.passes);
}

// The header may hold the token alone or after "Bearer ", matched with its case and exactly one
// space. With two spaces the remainder is " s3cret-token", which differs from the token; "bearer "
// and "Basic " are not stripped, so the whole value is compared and fails. An empty configured
// token accepts any header or none. The near misses include a longer token, a shorter one and two
// of equal length, so neither a prefix match nor a length check would pass.
INSTANTIATE_TEST_SUITE_P(
    Cases, CheckAuth,
    testing::Values(
        AuthCase{"NoTokenNoHeader", "", {}, true},
        AuthCase{"NoTokenAnyHeader", "", {{"authorization", "Bearer anything"}}, true},
        AuthCase{"BearerForm", TOKEN, {{"authorization", "Bearer " + TOKEN}}, true},
        AuthCase{"TokenAlone", TOKEN, {{"authorization", TOKEN}}, true},
        AuthCase{"NonASCIIToken", "토큰-ü", {{"authorization", "Bearer 토큰-ü"}}, true},
        AuthCase{"NoHeader", TOKEN, {}, false},
        AuthCase{"EmptyHeader", TOKEN, {{"authorization", ""}}, false},
        AuthCase{"SchemeAlone", TOKEN, {{"authorization", "Bearer "}}, false},
        AuthCase{"LowerCaseScheme", TOKEN, {{"authorization", "bearer " + TOKEN}}, false},
        AuthCase{"TwoSpacesAfterScheme", TOKEN, {{"authorization", "Bearer  " + TOKEN}}, false},
        AuthCase{"OtherScheme", TOKEN, {{"authorization", "Basic " + TOKEN}}, false},
        AuthCase{"LongerToken", TOKEN, {{"authorization", "Bearer " + TOKEN + "x"}}, false},
        AuthCase{"ShorterToken", TOKEN, {{"authorization", "Bearer s3cret"}}, false},
        AuthCase{"SameLengthLastByteDiffers", TOKEN, {{"authorization", "Bearer s3cret-tokem"}},
                 false},
        AuthCase{"SameLengthFirstByteDiffers", TOKEN, {{"authorization", "t3cret-token"}}, false},
        AuthCase{"OtherHeaderName", TOKEN, {{"x-authorization", "Bearer " + TOKEN}}, false},
        AuthCase{"NameNotLowerCase", TOKEN, {{"Authorization", "Bearer " + TOKEN}}, false}),
    [](const auto& info) { return std::string(info.param.name); });

struct EqualsCase {
  const char* name;
  std::string a;
  std::string b;
  bool equal;
};

void PrintTo(const EqualsCase& row, std::ostream* out) { *out << row.name; }

class ConstantTimeEquals : public testing::TestWithParam<EqualsCase> {};

// Swapping the arguments must not change the answer, which matters for the rows of unequal length,
// where a loop over one side's length could accept a prefix. Only the result is checked, not the
// time taken.
TEST_P(ConstantTimeEquals, ComparesAllBytes) {
  const EqualsCase& row = GetParam();
  EXPECT_EQ(constantTimeEquals(row.a, row.b), row.equal);
  EXPECT_EQ(constantTimeEquals(row.b, row.a), row.equal);
}

// 0x81 and 0x01 differ only in the top bit, so a comparison that masks bytes to seven bits would
// call them equal. The strings with NULs are given a length of 3; a comparison that stopped at the
// NUL would see "a" on both sides.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConstantTimeEquals,
    testing::Values(EqualsCase{"BothEmpty", "", "", true},
                    EqualsCase{"OneEmpty", "", "a", false},
                    EqualsCase{"Equal", "abc-123", "abc-123", true},
                    EqualsCase{"FirstByteDiffers", "xbc-123", "abc-123", false},
                    EqualsCase{"MiddleByteDiffers", "abc_123", "abc-123", false},
                    EqualsCase{"LastByteDiffers", "abc-124", "abc-123", false},
                    EqualsCase{"OnlyHighBitDiffers", "a\x81", "a\x01", false},
                    EqualsCase{"Prefix", "abc", "abc-123", false},
                    EqualsCase{"EqualNonASCII", "토큰", "토큰", true},
                    EqualsCase{"EmbeddedNULs", std::string("a\0b", 3), std::string("a\0c", 3),
                               false}),
    [](const auto& info) { return std::string(info.param.name); });

// The Host rule, seen through a preflight: 204 when the host is accepted.
struct HostCase {
  const char* name;
  std::string listenHost;               // Config::host
  std::optional<std::string> host;      // the Host header
  std::optional<std::string> authority; // of an absolute-form target
  int status;
};

void PrintTo(const HostCase& row, std::ostream* out) { *out << row.name; }

class HandleHTTPHostRule : public testing::TestWithParam<HostCase> {};

// A preflight needs neither token nor engine, so the status depends on the host rule alone. No
// Origin header is sent, hence none may be echoed in either outcome.
TEST_P(HandleHTTPHostRule, RefusesForeignHostsOnLoopbackOnly) {
  const HostCase& row = GetParam();
  ParsedHTTPRequest request = makeRequest("OPTIONS", "/translate");
  if (row.host) request.headers["host"] = *row.host;
  request.authority = row.authority;
  Config cfg;
  cfg.host = row.listenHost;
  const Response response = parseResponse(respond(std::move(request), cfg));
  EXPECT_EQ(response.status, row.status);
  EXPECT_EQ(response.header("Access-Control-Allow-Origin"), std::nullopt);
  // Only the refusal has a body; parsing the empty body of a 204 would throw.
  if (row.status == 403) {
    EXPECT_EQ(response.errorMessage(), ORIGIN_MESSAGE);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HandleHTTPHostRule,
    testing::Values(
        HostCase{"NoHost", "127.0.0.1", std::nullopt, std::nullopt, 204},
        HostCase{"EmptyHost", "127.0.0.1", "", std::nullopt, 204},
        HostCase{"LoopbackAddress", "127.0.0.1", "127.0.0.1", std::nullopt, 204},
        HostCase{"LoopbackAddressAndPort", "127.0.0.1", "127.0.0.1:41289", std::nullopt, 204},
        HostCase{"Localhost", "127.0.0.1", "localhost", std::nullopt, 204},
        HostCase{"LocalhostInCapitalsAndAnotherPort", "127.0.0.1", "LOCALHOST:8080", std::nullopt, 204},
        HostCase{"IPv6Loopback", "127.0.0.1", "[::1]", std::nullopt, 204},
        HostCase{"IPv6LoopbackAndPort", "127.0.0.1", "[::1]:41289", std::nullopt, 204},
        HostCase{"ForeignNameAndPort", "127.0.0.1", "evil.example:41289", std::nullopt, 403},
        HostCase{"ForeignName", "127.0.0.1", "evil.example", std::nullopt, 403},
        HostCase{"LoopbackAddressAsASubdomain", "127.0.0.1", "127.0.0.1.evil.example", std::nullopt, 403},
        HostCase{"OtherLoopbackAddress", "127.0.0.1", "127.0.0.2", std::nullopt, 403},
        HostCase{"UnbracketedIPv6", "127.0.0.1", "::1", std::nullopt, 403},
        HostCase{"EmptyPort", "127.0.0.1", "localhost:", std::nullopt, 403},
        HostCase{"PortNotANumber", "127.0.0.1", "localhost:http", std::nullopt, 403},
        HostCase{"LocalhostWithTrailingDot", "127.0.0.1", "localhost.", std::nullopt, 403},
        HostCase{"ForeignNameOnLocalhostListener", "localhost", "evil.example", std::nullopt, 403},
        HostCase{"AbsoluteTargetDecides", "127.0.0.1", "127.0.0.1", "evil.example:41289", 403},
        HostCase{"AbsoluteTargetNamingThisServer", "127.0.0.1", "evil.example", "127.0.0.1:41289", 204},
        HostCase{"AnyHostOnAllInterfaces", "0.0.0.0", "evil.example:41289", std::nullopt, 204},
        HostCase{"AnyHostOnALANAddress", "192.168.1.5", "evil.example", "evil.example", 204}),
    [](const auto& info) { return std::string(info.param.name); });

// Goes through the real parser, so the authority must be split off for the host rule and
// "/nowhere" left for routing. A 404 instead of a 401 also shows that a default Config requires no
// token.
TEST(HandleHTTP, AbsoluteFormTargetIsRoutedAsItsPath) {
  const HTTPParseResult parsed = parseHTTPRequest("POST http://127.0.0.1:41289/nowhere?x HTTP/1.1\r\n\r\n");
  ASSERT_EQ(parsed.kind, HTTPParseResult::Kind::request);
  const Response response = parseResponse(respond(parsed.request, Config{}));
  EXPECT_EQ(response.status, 404);
  EXPECT_EQ(response.errorMessage(), ROUTE_MESSAGE + "/nowhere");
}

// The routes that reach the translation service and the health report, against
// a scripted engine and recognizer.
class HandleHTTPWithEngine : public testing::Test {
 protected:
  // The cache is shared by the whole process, so a session left by an earlier test could be reused
  // and sessionsMade would then miss it. en to es is the one pair marked as installed, and the
  // recognizer answers "en" unless a test says otherwise.
  void SetUp() override {
    engine = ScriptedEngine::install();
    script = RecognizerScript::install();
    runOnPool(SessionCache::shared().clear());
    engine->setPairStatus("en", "es", AvailabilityStatus::installed);
    engine->setSupportedLanguages({"en", "es"});
    script->setDefaultHypotheses({{"en", 0.95}});
  }
  // Runs before the fixture's members are destroyed, so sessions from the scripted engine are
  // dropped before the product engines come back.
  void TearDown() override { runOnPool(SessionCache::shared().clear()); }

  // Sends an accepted origin and the right token, so the tests using it get past those rules and
  // reach the translation.
  Response post(const std::string& path, const std::string& body) {
    return parseResponse(
        respond(makeRequest("POST", path, WITH_TOKEN, body), configWithToken(TOKEN)));
  }

  RestoreProductEngines restore;  // first: outlives the scripts below
  std::shared_ptr<ScriptedEngine> engine;
  std::shared_ptr<RecognizerScript> script;
};

// The request names no source language, so the "en" in the expected translation and in "detected"
// can only come from the scripted recognizer.
TEST_F(HandleHTTPWithEngine, AbsentFromAndStrategyBecomeAutoAndHighFidelity) {
  const Response response = post("/translate", R"({"texts":["Hello world"],"to":"es"})");
  ASSERT_EQ(response.status, 200) << response.body;
  EXPECT_EQ(response.header("Access-Control-Allow-Origin"), EXTENSION);
  const nlohmann::json result = nlohmann::json::parse(response.body);
  EXPECT_EQ(result.at("translations"),
            nlohmann::json::array({ScriptedEngine::defaultTranslation("Hello world", "en", "es")}));
  EXPECT_EQ(result.at("detected"), nlohmann::json::array({"en"}));
  EXPECT_EQ(result.at("strategy"), "highFidelity");
  EXPECT_EQ(result.at("engine"), "apple-translation");
  // "auto" asks the recognizer; the strategy reaches the session factory.
  EXPECT_THAT(script->processedTexts(), testing::Contains("Hello world"));
  // Compares the full list, so making a second session for this one request would fail as well.
  EXPECT_EQ(engine->sessionsMade(),
            (std::vector<SessionQuery>{{"en", "es", Strategy::highFidelity}}));
}

// "detected" has one entry for each text, even when the caller gave the language: two texts give
// en twice. The query string must not keep the path from matching.
TEST_F(HandleHTTPWithEngine, GivenFromAndStrategyReachTheTranslation) {
  const Response response = post(
      "/v1/translate?client=ext",
      R"({"texts":["Hello","Bye"],"from":"en","to":"es","strategy":"lowLatency"})");
  ASSERT_EQ(response.status, 200) << response.body;
  const nlohmann::json result = nlohmann::json::parse(response.body);
  EXPECT_EQ(result.at("translations"),
            nlohmann::json::array({ScriptedEngine::defaultTranslation("Hello", "en", "es"),
                                   ScriptedEngine::defaultTranslation("Bye", "en", "es")}));
  EXPECT_EQ(result.at("detected"), nlohmann::json::array({"en", "en"}));
  EXPECT_EQ(result.at("strategy"), "lowLatency");
  // With the source language given, the recognizer must not be asked at all.
  EXPECT_TRUE(script->processedTexts().empty());
  EXPECT_EQ(engine->sessionsMade(),
            (std::vector<SessionQuery>{{"en", "es", Strategy::lowLatency}}));
}

// The 29 in Content-Length is the body's exact size in bytes, so it must change whenever the JSON
// below does.
TEST_F(HandleHTTPWithEngine, AbsoluteFormTargetReachesTheTranslation) {
  const HTTPParseResult parsed =
      parseHTTPRequest("POST http://localhost:41289/translate HTTP/1.1\r\nContent-Length: 29\r\n\r\n"
                       R"({"texts":["Hello"],"to":"es"})");
  ASSERT_EQ(parsed.kind, HTTPParseResult::Kind::request);
  const Response response = parseResponse(respond(parsed.request, Config{}));
  ASSERT_EQ(response.status, 200) << response.body;
  EXPECT_EQ(nlohmann::json::parse(response.body).at("translations"),
            nlohmann::json::array({ScriptedEngine::defaultTranslation("Hello", "en", "es")}));
}

TEST_F(HandleHTTPWithEngine, FormatHTMLReachesTheSessionAndOtherFormatsAnswer400) {
  const Response html = post("/translate", R"({"texts":["Hello <b>world</b>"],"from":"en","to":"es","format":"html"})");
  ASSERT_EQ(html.status, 200) << html.body;
  EXPECT_EQ(nlohmann::json::parse(html.body).at("translations"),
            nlohmann::json::array({ScriptedEngine::defaultTranslation("Hello <b>world</b>", "en", "es")}));
  // Taken before the two bad requests, so that the count at the end can show that neither of them
  // reached the engine.
  const auto calls = engine->translationCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].requests.at(0).format, TextFormat::html);

  const Response other = post("/translate", R"({"texts":["Hello"],"from":"en","to":"es","format":"markdown"})");
  EXPECT_EQ(other.status, 400);
  EXPECT_EQ(other.errorMessage(), "member \"format\" must be \"text\" or \"html\", not \"markdown\"");
  // Texts are counted from 0, so "text 1" is the second one; in "b <i>c" the tag starts at byte 2,
  // after the b and the space. One bad text refuses the whole request, including the valid "a".
  const Response malformed = post("/translate", R"({"texts":["a","b <i>c"],"from":"en","to":"es","format":"html"})");
  EXPECT_EQ(malformed.status, 400);
  EXPECT_EQ(malformed.errorMessage(), "text 1 is not a well-formed HTML fragment: element <i> is never closed at byte 2");
  EXPECT_EQ(engine->translationCalls().size(), 1u);
}

// No status was scripted for en to xx, so the service rejects the pair. The client must see the
// error's own description, with the origin still echoed.
TEST_F(HandleHTTPWithEngine, BridgeErrorAnswers400WithItsMessage) {
  const Response response = post("/translate", R"({"texts":["Hello"],"from":"en","to":"xx"})");
  EXPECT_EQ(response.status, 400);
  EXPECT_EQ(response.header("Access-Control-Allow-Origin"), EXTENSION);
  EXPECT_EQ(response.errorMessage(), BridgeError::unsupportedPair("en", "xx").errorDescription());
}

// The failure arises inside the engine and not from a bad request, yet it is answered with 400 as
// well. Matching a substring leaves room for other text around the engine's message.
TEST_F(HandleHTTPWithEngine, EngineFailureAnswers400WithItsDescription) {
  engine->failTranslations("en", "es");
  const Response response = post("/translate", R"({"texts":["Hello"],"from":"en","to":"es"})");
  EXPECT_EQ(response.status, 400);
  EXPECT_THAT(response.errorMessage(), testing::HasSubstr("scripted translation failure"));
}

TEST_F(HandleHTTPWithEngine, HealthNeedsNoTokenAndIgnoresTheQueryString) {
  Config cfg = configWithToken(TOKEN);
  cfg.port = 50123;
  // Collected once and compared with four later responses, so the report must not contain anything
  // that changes from call to call, such as a clock reading.
  const std::string expected = encodeJSON(runOnPool(collectHealth(cfg)));
  // "?/health" reaches the health report because the question mark at the front is skipped and the
  // first non-empty part counts as the path. The requests carry no Authorization header although a
  // token is configured.
  for (const std::string path : {"/", "/health", "/health?probe=1", "?/health"}) {
    const Response response =
        parseResponse(respond(makeRequest("GET", path, EXTENSION_ONLY), cfg));
    EXPECT_EQ(response.status, 200) << path;
    EXPECT_EQ(response.header("Access-Control-Allow-Origin"), EXTENSION) << path;
    EXPECT_EQ(response.body, expected) << path;
  }
  // Reads the report itself, since the comparisons above would still hold if both sides ignored
  // the configuration.
  const nlohmann::json health = nlohmann::json::parse(expected);
  EXPECT_EQ(health.at("port"), 50123);
  EXPECT_EQ(health.at("authRequired"), true);
}

}  // namespace
}  // namespace lumaglot
