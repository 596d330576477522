/*
 * Pins the exact bytes of the responses that buildHTTPResponse and jsonResponse write, and which
 * Origin header values allowedCorsOrigin lets through. The response tests compare whole strings,
 * so header order, line endings and the byte count in Content-Length are all part of the contract.
 * The origin rule runs as a table in which each row gives a raw header value and the text expected
 * back. An origin handed to the builders appears in the response as given, so the trimming and
 * refusing belong to allowedCorsOrigin.
 */
#include "http/response.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace lumaglot {
namespace {

// Ends after the last header's own line break, without the empty line that closes the head, so a
// test can append either content headers or "\r\n" directly.
const std::string FIXED_LINES =
    "Access-Control-Allow-Methods: GET, POST, OPTIONS\r\n"
    "Access-Control-Allow-Headers: Content-Type, Authorization\r\n"
    "Access-Control-Max-Age: 600\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "Connection: close\r\n";

// A 204 response has no content, so the passed body must vanish along with Content-Type and
// Content-Length, and the head ends right after the fixed lines.
TEST(BuildHTTPResponse, NoContentDropsContentHeadersAndBodyEvenWhenABodyIsPassed) {
  const std::string response =
      buildHTTPResponse(204, "No Content", std::string_view("{\"ignored\":true}"),
                        std::string("chrome-extension://abcdef"));
  EXPECT_EQ(response,
            "HTTP/1.1 204 No Content\r\n"
            "Access-Control-Allow-Origin: chrome-extension://abcdef\r\n"
            "Vary: Origin\r\n" +
                FIXED_LINES + "\r\n");
}

TEST(BuildHTTPResponse, OKWithoutBodyAnnouncesZeroLength) {
  EXPECT_EQ(buildHTTPResponse(200, "OK", std::nullopt, std::nullopt),
            "HTTP/1.1 200 OK\r\n" + FIXED_LINES +
                "Content-Type: application/json; charset=utf-8\r\n"
                "Content-Length: 0\r\n"
                "\r\n");
  // An empty body and an absent one must give identical bytes, both announcing length 0.
  EXPECT_EQ(buildHTTPResponse(200, "OK", std::string_view(), std::nullopt),
            buildHTTPResponse(200, "OK", std::nullopt, std::nullopt));
}

TEST(BuildHTTPResponse, NotFoundCarriesItsBodyAfterTheEmptyLine) {
  const std::string body = R"({"error":"no route"})";
  ASSERT_EQ(body.size(), 20u);
  EXPECT_EQ(buildHTTPResponse(404, "Not Found", body, std::nullopt),
            "HTTP/1.1 404 Not Found\r\n" + FIXED_LINES +
                "Content-Type: application/json; charset=utf-8\r\n"
                "Content-Length: 20\r\n"
                "\r\n" +
                body);
}

TEST(BuildHTTPResponse, WritesTheGivenContentTypeAndCountsBytes) {
  // The explicit length keeps the NUL and what follows it: c, a, f, two bytes for é, NUL and !
  // make 7, where counting characters would give 6.
  const std::string body = std::string("caf\xc3\xa9\0!", 7);
  EXPECT_EQ(buildHTTPResponse(200, "OK", body, std::string("moz-extension://x"), "text/plain"),
            "HTTP/1.1 200 OK\r\n"
            "Access-Control-Allow-Origin: moz-extension://x\r\n"
            "Vary: Origin\r\n" +
                FIXED_LINES +
                "Content-Type: text/plain\r\n"
                "Content-Length: 7\r\n"
                "\r\n" +
                body);
}

// The expected body is put together by hand, so the encoder must write Hangul unescaped. The nine
// syllables take three bytes each in UTF-8, which makes the body 48 bytes long although it has 30
// characters.
TEST(JSONResponse, ForbiddenWithoutOriginLinesAndLengthInBytes) {
  const std::string message = "허용되지 않은 Origin입니다.";
  const std::string body = R"({"error":")" + message + R"("})";
  EXPECT_EQ(jsonResponse(403, "Forbidden", ErrorPayload{message}, std::nullopt),
            "HTTP/1.1 403 Forbidden\r\n" + FIXED_LINES +
                "Content-Type: application/json; charset=utf-8\r\n"
                "Content-Length: " +
                std::to_string(body.size()) + "\r\n\r\n" + body);
}

// Takes the expected body from encodeJSON itself, so this test fixes the framing and the origin
// lines but not how the text is escaped.
TEST(JSONResponse, NotFoundWithTheOriginEchoed) {
  const std::string body = encodeJSON(ErrorPayload{"지원하지 않는 경로입니다: /nope"});
  EXPECT_EQ(jsonResponse(404, "Not Found", ErrorPayload{"지원하지 않는 경로입니다: /nope"},
                         std::string("chrome-extension://abcdef")),
            "HTTP/1.1 404 Not Found\r\n"
            "Access-Control-Allow-Origin: chrome-extension://abcdef\r\n"
            "Vary: Origin\r\n" +
                FIXED_LINES +
                "Content-Type: application/json; charset=utf-8\r\n"
                "Content-Length: " +
                std::to_string(body.size()) + "\r\n\r\n" + body);
}

// The byte 0xff never occurs in valid UTF-8, so the message cannot become JSON. The body falls
// back to {} with length 2, while the status stays the one asked for.
TEST(JSONResponse, UnencodableValueSendsAnEmptyObjectWithTheRequestedStatus) {
  EXPECT_EQ(jsonResponse(400, "Bad Request", ErrorPayload{"bad \xff byte"}, std::nullopt),
            "HTTP/1.1 400 Bad Request\r\n" + FIXED_LINES +
                "Content-Type: application/json; charset=utf-8\r\n"
                "Content-Length: 2\r\n"
                "\r\n{}");
}

struct OriginCase {
  const char* name;
  std::optional<std::string> origin;
  // The trimmed origin to echo, or nullopt for a refusal; an absent header gives nullopt too, so
  // callers must tell those two apart themselves.
  std::optional<std::string> allowed;
};

void PrintTo(const OriginCase& row, std::ostream* out) { *out << row.name; }

class AllowedCorsOrigin : public testing::TestWithParam<OriginCase> {};

TEST_P(AllowedCorsOrigin, AdmitsOnlyCleanExtensionOrigins) {
  EXPECT_EQ(allowedCorsOrigin(GetParam().origin), GetParam().allowed);
}

const std::optional<std::string> NONE;

INSTANTIATE_TEST_SUITE_P(
    Cases, AllowedCorsOrigin,
    testing::Values(
        OriginCase{"AbsentHeader", NONE, NONE},
        OriginCase{"EmptyText", "", NONE},
        OriginCase{"SpacesOnly", "   ", NONE},
        OriginCase{"LineBreaksAndTabsOnly", "\t\r\n\v\f", NONE},
        OriginCase{"ChromeExtension", "chrome-extension://abcdef", "chrome-extension://abcdef"},
        OriginCase{"MozExtension", "moz-extension://0d5c8e4a-1b2c-4d3e-9f00-123456789abc",
                   "moz-extension://0d5c8e4a-1b2c-4d3e-9f00-123456789abc"},
        OriginCase{"LeadingSpaceTrailingLineBreak", " chrome-extension://abcdef\r\n",
                   "chrome-extension://abcdef"},
        OriginCase{"UnicodeSeparatorsAndNextLineTrimmed",
                   "\xe3\x80\x80\xc2\xa0moz-extension://abc\xc2\x85\xe2\x80\xa8",
                   "moz-extension://abc"},
        OriginCase{"OnlyThePrefix", "moz-extension://", "moz-extension://"},
        OriginCase{"InnerSpace", "chrome-extension://abc def", NONE},
        OriginCase{"InnerTab", "chrome-extension://abc\tdef", NONE},
        OriginCase{"InjectedHeaderLine", "chrome-extension://abc\r\nX-Injected: 1", NONE},
        OriginCase{"InnerNUL", std::string("chrome-extension://abc\0def", 26), NONE},
        OriginCase{"Delete", "chrome-extension://abc\x7f", NONE},
        OriginCase{"NonASCII", "chrome-extension://abcé", NONE},
        OriginCase{"InvalidUTF8", "chrome-extension://abc\xff", NONE},
        OriginCase{"HttpsWebOrigin", "https://www.example.com", NONE},
        OriginCase{"NullOrigin", "null", NONE},
        OriginCase{"PrefixInCapitals", "CHROME-EXTENSION://abcdef", NONE},
        OriginCase{"MozPrefixInCapitals", "Moz-Extension://abcdef", NONE},
        OriginCase{"PrefixNotAtTheStart", "https://chrome-extension://abcdef", NONE},
        OriginCase{"PrefixWithoutSlashes", "chrome-extension:abcdef", NONE}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lumaglot
