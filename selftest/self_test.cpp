/*
 * Feeds fixed requests, origins and tokens to the program's own parser, CORS rule and token check,
 * and compares the answers with the expected ones. The checks share only constants, so none
 * depends on another having run. runSelfTest stops at the first failure, which therefore says
 * nothing about the checks after it.
 */
#include "selftest/self_test.h"

#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "base/config.h"
#include "http/request_parser.h"
#include "http/response.h"
#include "http/router.h"

namespace lumaglot {
namespace {

const std::string EXTENSION_ORIGIN = "chrome-extension://kmhdgp";
const std::string WEB_ORIGIN = "https://www.examples.com";
// A header line smuggled in after the identifier.
const std::string FORGED_ORIGIN = "chrome-extension://abc\r\nX-Injected: 1";
const std::string SAMPLE_TOKEN = "selftk-417";
const std::string WRONG_TOKEN = "wrong";

// Always false, so that a caller can report and return in one statement.
bool fail(std::string_view line) {
  std::cerr << line << '\n' << std::flush;
  return false;
}

bool isInvalidWith(const HTTPParseResult& result, int status) {
  return result.kind == HTTPParseResult::Kind::invalid && result.status == status;
}

bool negativeLengthRejected() {
  return isInvalidWith(
      parseHTTPRequest("POST /translate HTTP/1.1\r\nContent-Length: -1\r\n\r\n"), 400);
}

// No body follows the header, so the 413 has to come from the announced length alone.
bool oversizedLengthRejected() {
  return isInvalidWith(
      parseHTTPRequest("POST /translate HTTP/1.1\r\nContent-Length: 99999999\r\n\r\n"), 413);
}

bool validRequestParsed() {
  // The length 2 counts the two bytes of "{}"; a different body needs a different number.
  const std::string bytes = "POST /translate HTTP/1.1\r\nOrigin: " + EXTENSION_ORIGIN +
                            "\r\nContent-Length: 2\r\n\r\n{}";
  const HTTPParseResult result = parseHTTPRequest(bytes);
  return result.kind == HTTPParseResult::Kind::request && result.request.body == "{}";
}

bool corsOriginsJudged() {
  const std::optional<std::string> extension = allowedCorsOrigin(EXTENSION_ORIGIN);
  // An empty optional never equals a string, so a refused extension origin fails the check as
  // well.
  return extension == EXTENSION_ORIGIN && !allowedCorsOrigin(WEB_ORIGIN) &&
         !allowedCorsOrigin(FORGED_ORIGIN);
}

// Built without the parser, so a parsing fault cannot affect the token check.
ParsedHTTPRequest requestWithBearer(const std::string& token) {
  ParsedHTTPRequest request;
  request.method = "POST";
  request.path = "/translate";
  request.headers = {{"authorization", "Bearer " + token}};
  return request;
}

bool tokenChecked() {
  // The token is set here, so the environment's token has no influence.
  Config cfg;
  cfg.token = SAMPLE_TOKEN;
  // Both halves are needed: the first fails if every token is refused, the second if every token
  // is accepted.
  return checkAuth(requestWithBearer(SAMPLE_TOKEN), cfg) &&
         !checkAuth(requestWithBearer(WRONG_TOKEN), cfg);
}

}  // namespace

bool runSelfTest() {
  if (!negativeLengthRejected()) {
    return fail("FAIL: negative Content-Length did not return 400");
  }
  if (!oversizedLengthRejected()) {
    return fail("FAIL: oversized Content-Length did not return 413");
  }
  if (!validRequestParsed()) {
    return fail("FAIL: valid POST failed");
  }
  if (!corsOriginsJudged()) {
    return fail("FAIL: CORS origin validation failed");
  }
  if (!tokenChecked()) {
    return fail("FAIL: checkAuth failed");
  }
  std::cout << "lumaglot self test passed\n" << std::flush;
  return true;
}

}  // namespace lumaglot
