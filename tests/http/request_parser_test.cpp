/*
 * Feeds byte strings to parseHTTPRequest and checks which of three answers comes back: an error
 * with status and text, a wait for more bytes, or a request split into its parts. Tables of named
 * rows drive the parameterized tests, and small builders make requests that end exactly on a limit
 * or one byte past it. A call gets the whole buffer received so far, so the prefix tests at the
 * end can replay a delivery cut at successive bytes.
 */
#include "http/request_parser.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace lumaglot {
namespace {

constexpr auto HEAD_LIMIT = static_cast<std::size_t>(MAX_HTTP_HEADER_BYTES);
constexpr auto BODY_LIMIT = static_cast<std::size_t>(MAX_HTTP_BODY_BYTES);

// A head made of a request line of exactly `size` bytes, then the empty line.
std::string requestWithHeadOf(std::size_t size) {
  // The fixed parts take 5 and 9 bytes, so size must be at least 14; below that the unsigned
  // subtraction wraps round. For 16384 the fill is 16370 letters. The four bytes that end the head
  // come on top of size.
  const std::string prefix = "GET /";
  const std::string suffix = " HTTP/1.1";
  return prefix + std::string(size - prefix.size() - suffix.size(), 'a') + suffix + "\r\n\r\n";
}

// Lines ended by a bare LF, `size` bytes in all: never holds CR LF CR LF.
std::string bareLFRequestOf(std::size_t size) {
  // The prefix is 21 bytes and the closing line feeds are 2, so size must be at least 23. No end
  // of head is found in such a buffer: at 16384 bytes the parser still waits, at 16385 it answers
  // 431.
  const std::string prefix = "GET / HTTP/1.1\nHost: ";
  return prefix + std::string(size - prefix.size() - 2, 'h') + "\n\n";
}

// The length is text and is not compared with body, so a row can announce a malformed number, or
// more or fewer bytes than it sends.
std::string postWithLength(const std::string& length, const std::string& body = "") {
  return "POST /translate HTTP/1.1\r\nContent-Length: " + length + "\r\n\r\n" + body;
}

// GoogleTest builds test names from this, so row names must be unique within their table and hold
// only letters, digits and underscores.
std::string nameOf(const char* name) { return name; }

struct Rejection {
  const char* name;
  std::string bytes;
  int status;
  std::string text;
};

// GoogleTest finds this overload by the argument's type; without it a failure would print the row
// as raw bytes.
void PrintTo(const Rejection& row, std::ostream* out) { *out << row.name; }

class ParseHTTPRequestRejects : public testing::TestWithParam<Rejection> {};

TEST_P(ParseHTTPRequestRejects, WithTheRightStatusAndText) {
  const HTTPParseResult result = parseHTTPRequest(GetParam().bytes);
  ASSERT_EQ(result.kind, HTTPParseResult::Kind::invalid);
  EXPECT_EQ(result.status, GetParam().status);
  EXPECT_EQ(result.text, GetParam().text);
}

const std::string TOO_LARGE = "Request Header Fields Too Large";
const std::string BAD = "Bad Request";
const std::string PAYLOAD = "Payload Too Large";

// Several rows fix which check comes first. The head limit beats the UTF-8 check, so 16385 bad
// bytes give 431 and not 400. Two different lengths give 400 although the second alone would be
// 413, and a Transfer-Encoding gives 411 even beside an oversized length. HeadOverLimitWithCRLFCR
// is a head of 16385 bytes plus three of the four that end it, so the missing LF could not bring
// it back under the limit. In LineBreaksOverLimit only the last CR, after 16386 bytes, could still
// begin an empty line.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseHTTPRequestRejects,
    testing::Values(
        Rejection{"BufferOverHeadLimitWithoutEmptyLine", std::string(HEAD_LIMIT + 1, 'a'), 431,
                  TOO_LARGE},
        Rejection{"BareLFRequestOverHeadLimit", bareLFRequestOf(HEAD_LIMIT + 1), 431, TOO_LARGE},
        Rejection{"HeadOf16385Bytes", requestWithHeadOf(HEAD_LIMIT + 1), 431, TOO_LARGE},
        Rejection{"HeadOverLimitWithCRLFCR",
                  requestWithHeadOf(HEAD_LIMIT + 1).substr(0, HEAD_LIMIT + 4), 431, TOO_LARGE},
        Rejection{"LineBreaksOverLimit", std::string(HEAD_LIMIT - 1, 'a') + "\r\n\r\r", 431,
                  TOO_LARGE},
        Rejection{"HeadLimitCheckedBeforeUTF8", std::string(HEAD_LIMIT + 1, '\xff') + "\r\n\r\n",
                  431, TOO_LARGE},
        Rejection{"BeginsWithEmptyLine", "\r\n\r\nGET / HTTP/1.1\r\n\r\n", 400, BAD},
        Rejection{"OneWordRequestLine", "GET\r\n\r\n", 400, BAD},
        Rejection{"RequestLineOfSpaces", "   \r\nHost: x\r\n\r\n", 400, BAD},
        Rejection{"TabIsNoSeparator", "GET\t/health\r\n\r\n", 400, BAD},
        Rejection{"InvalidUTF8InRequestLine", "GET /\xff HTTP/1.1\r\n\r\n", 400, BAD},
        Rejection{"OverlongUTF8InHeader", "GET / HTTP/1.1\r\nX-A: \xc0\xaf\r\n\r\n", 400, BAD},
        Rejection{"TruncatedUTF8AtHeadEnd", "GET / HTTP/1.1\r\nX-A: \xe2\x82\r\n\r\n", 400, BAD},
        Rejection{"NegativeLength", postWithLength("-1"), 400, BAD},
        Rejection{"NonNumericLength", postWithLength("abc"), 400, BAD},
        Rejection{"FractionalLength", postWithLength("1.5", "x"), 400, BAD},
        Rejection{"EmptyLength", postWithLength(""), 400, BAD},
        Rejection{"SignWithoutDigits", postWithLength("+"), 400, BAD},
        Rejection{"TwoSigns", postWithLength("+-5", "hello"), 400, BAD},
        Rejection{"TwoNumbers", postWithLength("5 5", "hello"), 400, BAD},
        Rejection{"HexLength", postWithLength("0x5", "hello"), 400, BAD},
        Rejection{"NonASCIIDigit", postWithLength("\xd9\xa5", "hello"), 400, BAD},
        Rejection{"LengthBeyondInt64", postWithLength("9223372036854775808"), 400, BAD},
        Rejection{"NegativeLengthBeyondInt64", postWithLength("-9223372036854775809"), 400, BAD},
        Rejection{"LowestInt64Length", postWithLength("-9223372036854775808"), 400, BAD},
        Rejection{"LengthOverBodyLimitBeforeAnyBodyByte", postWithLength("4194305"), 413, PAYLOAD},
        Rejection{"LargestInt64Length", postWithLength("9223372036854775807"), 413, PAYLOAD},
        Rejection{"TwoDifferentLengths",
                  "POST / HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: 4194305\r\n\r\n{}",
                  400, BAD},
        Rejection{"TwoLengthsDifferingInForm",
                  "POST / HTTP/1.1\r\nContent-Length: 5\r\ncontent-length: 05\r\n\r\nhello", 400, BAD},
        Rejection{"ChunkedBody",
                  "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 411,
                  "Length Required"},
        Rejection{"TransferEncodingBeforeLength",
                  "POST / HTTP/1.1\r\nContent-Length: 4194305\r\ntransfer-encoding : identity\r\n\r\n", 411,
                  "Length Required"},
        Rejection{"AbsoluteFormWithoutHost", "GET http:///health HTTP/1.1\r\n\r\n", 400, BAD}),
    [](const auto& info) { return nameOf(info.param.name); });

struct Incomplete {
  const char* name;
  std::string bytes;
};

void PrintTo(const Incomplete& row, std::ostream* out) { *out << row.name; }

class ParseHTTPRequestWaits : public testing::TestWithParam<Incomplete> {};

TEST_P(ParseHTTPRequestWaits, ForMoreBytes) {
  const HTTPParseResult result = parseHTTPRequest(GetParam().bytes);
  EXPECT_EQ(result.kind, HTTPParseResult::Kind::incomplete)
      << "status " << result.status << " " << result.text;
}

// These rows stay just inside what the rejection table crosses. HeadAtLimitWithCRLFCR holds 16387
// bytes, yet it waits, because its head is 16384 bytes and one LF would complete it. An announced
// body of 4194304 bytes is waited for, while 4194305 is refused before any of it arrives. UTF-8 is
// judged only once the head is complete: the byte that waits here gives 400 in a finished head.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseHTTPRequestWaits,
    testing::Values(
        Incomplete{"EmptyBuffer", ""},
        Incomplete{"PartOfRequestLine", "GET /hea"},
        Incomplete{"HeadLimitWithoutEmptyLine", std::string(HEAD_LIMIT, 'a')},
        Incomplete{"BareLFRequestAtHeadLimit", bareLFRequestOf(HEAD_LIMIT)},
        Incomplete{"HeadAtLimitWithCR", requestWithHeadOf(HEAD_LIMIT).substr(0, HEAD_LIMIT + 1)},
        Incomplete{"HeadAtLimitWithCRLFCR",
                   requestWithHeadOf(HEAD_LIMIT).substr(0, HEAD_LIMIT + 3)},
        Incomplete{"BareCRLines", "GET / HTTP/1.1\r\r\r\r"},
        Incomplete{"HalfOfTheEmptyLine", "GET / HTTP/1.1\r\nHost: x\r\n\r"},
        Incomplete{"FourOfTenBodyBytes", postWithLength("10", "abcd")},
        Incomplete{"LargestBodyWithoutBodyBytes", postWithLength("4194304")},
        Incomplete{"InvalidUTF8AfterPartialHead", "GET /\xff"}),
    [](const auto& info) { return nameOf(info.param.name); });

struct Accepted {
  const char* name;
  std::string bytes;
  std::string method;
  std::string path;
  std::string body;
};

void PrintTo(const Accepted& row, std::ostream* out) { *out << row.name; }

class ParseHTTPRequestAccepts : public testing::TestWithParam<Accepted> {};

TEST_P(ParseHTTPRequestAccepts, WithMethodPathAndBody) {
  const HTTPParseResult result = parseHTTPRequest(GetParam().bytes);
  ASSERT_EQ(result.kind, HTTPParseResult::Kind::request)
      << "status " << result.status << " " << result.text;
  EXPECT_EQ(result.request.method, GetParam().method);
  EXPECT_EQ(result.request.path, GetParam().path);
  EXPECT_EQ(result.request.body, GetParam().body);
}

// A length of -0 counts as zero and leaves hello out of the body, while -1 is rejected. Repeated
// lengths may differ in the spaces around them, but 5 and 05 conflict. The literal before the
// digit 5 is split because the hex escape would otherwise take the digit in. The body with a zero
// byte is built with its size, as a std::string made from the pointer alone would stop there.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseHTTPRequestAccepts,
    testing::Values(
        Accepted{"TwoWordLowerCaseRequestLine", "get /health\r\n\r\n", "GET", "/health", ""},
        Accepted{"DoubleSpacesAndQueryString", "GET  /health?verbose=1  HTTP/1.1\r\n\r\n", "GET",
                 "/health?verbose=1", ""},
        Accepted{"LeadingAndTrailingSpaces", "  OPTIONS /translate HTTP/1.1   \r\n\r\n", "OPTIONS",
                 "/translate", ""},
        Accepted{"VersionNeverExamined", "GET / HTTP/9.9 trailing words\r\n\r\n", "GET", "/", ""},
        Accepted{"PathKeptAsSent", "GET /a%20b?x=%41&y HTTP/1.1\r\n\r\n", "GET", "/a%20b?x=%41&y",
                 ""},
        Accepted{"FullUnicodeUpperCasing", "straße / HTTP/1.1\r\n\r\n", "STRASSE", "/", ""},
        Accepted{"HeadOfExactly16384Bytes", requestWithHeadOf(HEAD_LIMIT), "GET",
                 "/" + std::string(HEAD_LIMIT - 14, 'a'), ""},
        Accepted{"SpaceBeforeColon", "POST / HTTP/1.1\r\nContent-Length : 5\r\n\r\nhello", "POST",
                 "/", "hello"},
        Accepted{"CapitalNameNoSpaceAfterColon", "POST / HTTP/1.1\r\nCONTENT-LENGTH:5\r\n\r\nhello",
                 "POST", "/", "hello"},
        Accepted{"TabsAndNoBreakSpaceTrimmed",
                 "POST / HTTP/1.1\r\n\tContent-Length\t:\xc2\xa0" "5\t\r\n\r\nhello", "POST", "/",
                 "hello"},
        Accepted{"PlusSign", postWithLength("+5", "hello"), "POST", "/translate", "hello"},
        Accepted{"MinusZero", postWithLength("-0", "hello"), "POST", "/translate", ""},
        Accepted{"LeadingZeros", postWithLength("0005", "hello"), "POST", "/translate", "hello"},
        Accepted{"TwoEqualLengths",
                 "POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length:  5\r\n\r\nhello", "POST",
                 "/", "hello"},
        Accepted{"ExtraBodyBytesIgnored", postWithLength("10", "0123456789AB"), "POST",
                 "/translate", "0123456789"},
        Accepted{"NoLengthMeansEmptyBody", "POST / HTTP/1.1\r\n\r\nleftover", "POST", "/", ""},
        Accepted{"BodyNeedNotBeUTF8", postWithLength("3", std::string("\xff\x00\xfe", 3)), "POST", "/translate",
                 std::string("\xff\x00\xfe", 3)},
        Accepted{"BodyMayHoldTheEmptyLine", postWithLength("6", "\r\n\r\n{}"), "POST",
                 "/translate", "\r\n\r\n{}"},
        // A bare CR does not end a line, so the length sits inside another value.
        Accepted{"BareCRDoesNotEndAHeaderLine",
                 "POST / HTTP/1.1\r\nX-A: 1\rContent-Length: 5\r\n\r\nhello", "POST", "/", ""}),
    [](const auto& info) { return nameOf(info.param.name); });

struct Target {
  const char* name;
  std::string target;
  std::string path;
  std::optional<std::string> authority;
};

void PrintTo(const Target& row, std::ostream* out) { *out << row.name; }

class ParseHTTPRequestTargets : public testing::TestWithParam<Target> {};

TEST_P(ParseHTTPRequestTargets, GiveThePathAndTheAuthority) {
  const HTTPParseResult result = parseHTTPRequest("POST " + GetParam().target + " HTTP/1.1\r\n\r\n");
  ASSERT_EQ(result.kind, HTTPParseResult::Kind::request) << "status " << result.status;
  EXPECT_EQ(result.request.path, GetParam().path);
  EXPECT_EQ(result.request.authority, GetParam().authority);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseHTTPRequestTargets,
    testing::Values(
        Target{"OriginForm", "/translate?x=1", "/translate?x=1", std::nullopt},
        Target{"AbsoluteForm", "http://127.0.0.1:41289/translate", "/translate", "127.0.0.1:41289"},
        Target{"AbsoluteFormSchemeInCapitals", "HTTP://localhost/health?x", "/health?x", "localhost"},
        Target{"AbsoluteFormWithoutPath", "http://[::1]:41289", "/", "[::1]:41289"},
        Target{"AbsoluteFormQueryWithoutPath", "http://localhost?x=1", "/?x=1", "localhost"},
        Target{"OtherSchemeKeptAsSent", "https://127.0.0.1/translate", "https://127.0.0.1/translate",
               std::nullopt}),
    [](const auto& info) { return nameOf(info.param.name); });

TEST(ParseHTTPRequest, AcceptsTheLargestBody) {
  const std::string body(BODY_LIMIT, 'b');
  // The length is written out, so the test also pins the limit: a smaller BODY_LIMIT would give
  // 413 here, and with a larger one the body would come back shorter than it was sent.
  const HTTPParseResult result = parseHTTPRequest(postWithLength("4194304", body));
  ASSERT_EQ(result.kind, HTTPParseResult::Kind::request);
  EXPECT_EQ(result.request.body.size(), BODY_LIMIT);
  EXPECT_EQ(result.request.body, body);
}

TEST(ParseHTTPRequest, HeaderNamesAreTrimmedLowerCaseAndTheLastValueWins) {
  const HTTPParseResult result = parseHTTPRequest(
      "GET / HTTP/1.1\r\n"
      "Host:  127.0.0.1:41289 \r\n"
      " X-ÄBC :\tvalue with  inner  spaces\t\r\n"
      "a line without a colon\r\n"
      ": empty name\r\n"
      "Accept: first\r\n"
      "ACCEPT: second\r\n"
      "X-Empty:\r\n"
      "X-Bare-LF: a\nb\r\n"
      "\r\n");
  ASSERT_EQ(result.kind, HTTPParseResult::Kind::request);
  // The whole map is compared, so the line without a colon must leave no entry, while an empty
  // name or an empty value still makes one. Names end at the first colon, which keeps the port in
  // the host value, and lower-casing reaches past ASCII.
  const std::map<std::string, std::string> expected{
      {"host", "127.0.0.1:41289"},
      {"x-äbc", "value with  inner  spaces"},
      {"", "empty name"},
      {"accept", "second"},
      {"x-empty", ""},
      {"x-bare-lf", "a\nb"},
  };
  EXPECT_EQ(result.request.headers, expected);
}

// Parses each prefix shorter than the request, from the given size up, in a fresh call; a long
// request needs a late start to stay quick. A failed ASSERT leaves only this helper, so the
// caller's later checks still run.
void expectIncompleteUntilTheLastByte(const std::string& request, std::size_t from = 0) {
  for (std::size_t size = from; size < request.size(); ++size) {
    const HTTPParseResult result = parseHTTPRequest(std::string_view(request).substr(0, size));
    ASSERT_EQ(result.kind, HTTPParseResult::Kind::incomplete)
        << "prefix of " << size << " bytes: status " << result.status;
  }
}

// However the bytes of a head at the limit are split, the empty line may
// still come: the prefixes that end inside it are waited for.
TEST(ParseHTTPRequest, EveryPrefixOfARequestWithTheLargestHeadIsIncomplete) {
  const std::string request = requestWithHeadOf(HEAD_LIMIT);
  // The request is 16388 bytes, so the prefixes run from 16376 to 16387: nine without a byte of
  // the empty line, then three that pass 16384 and end inside it.
  expectIncompleteUntilTheLastByte(request, HEAD_LIMIT - 8);
  EXPECT_EQ(parseHTTPRequest(request).kind, HTTPParseResult::Kind::request);
}

TEST(ParseHTTPRequest, EveryPrefixOfAValidRequestIsIncomplete) {
  // In a raw string \r is a backslash and an r, two ordinary body bytes and no carriage return.
  const std::string body = R"({"texts":["Hello"],"to":"es","x":"\r"})";
  const std::string request =
      "POST /translate HTTP/1.1\r\n"
      "Origin: chrome-extension://abcdef\r\n"
      "Content-Type: application/json\r\n"
      "Content-Length: " + std::to_string(body.size()) + "\r\n"
      "\r\n" + body;
  // Starts with the empty buffer. Content-Length comes from body.size(), so nothing short of the
  // last body byte completes the request.
  expectIncompleteUntilTheLastByte(request);
  const HTTPParseResult result = parseHTTPRequest(request);
  ASSERT_EQ(result.kind, HTTPParseResult::Kind::request);
  EXPECT_EQ(result.request.method, "POST");
  EXPECT_EQ(result.request.path, "/translate");
  EXPECT_EQ(result.request.headers.at("origin"), "chrome-extension://abcdef");
  EXPECT_EQ(result.request.body, body);
}

}  // namespace
}  // namespace lumaglot
