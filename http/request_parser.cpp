#include "http/request_parser.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "wire/decimal_text.h"
#include "wire/unicode_text.h"

namespace lumaglot {
namespace {

constexpr std::string_view HEAD_TERMINATOR = "\r\n\r\n";

// Built field by field: the record's class-type members have no default
// initializers, so designated initializers would warn about them.
HTTPParseResult invalid(int status, std::string text) {
  HTTPParseResult result;
  result.kind = HTTPParseResult::Kind::invalid;
  result.status = status;
  result.text = std::move(text);
  return result;
}

HTTPParseResult incomplete() {
  HTTPParseResult result;
  result.kind = HTTPParseResult::Kind::incomplete;
  return result;
}

HTTPParseResult complete(ParsedHTTPRequest request) {
  HTTPParseResult result;
  result.kind = HTTPParseResult::Kind::request;
  result.request = std::move(request);
  return result;
}

HTTPParseResult badRequest() { return invalid(400, "Bad Request"); }

HTTPParseResult headTooLarge() { return invalid(431, "Request Header Fields Too Large"); }

// How many of the last bytes could be the start of CR LF CR LF.
std::size_t partialTerminatorLength(std::string_view data) {
  for (std::size_t length = HEAD_TERMINATOR.size() - 1; length > 0; --length) {
    if (data.ends_with(HEAD_TERMINATOR.substr(0, length))) {
      return length;
    }
  }
  return 0;
}

// Only CR LF ends a line; a bare CR or LF stays inside it.
std::vector<std::string_view> splitLines(std::string_view head) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = head.find("\r\n", start);
    if (end == std::string_view::npos) {
      lines.push_back(head.substr(start));
      return lines;
    }
    lines.push_back(head.substr(start, end - start));
    start = end + 2;
  }
}

// Runs of spaces count as one separator; leading and trailing ones as none.
std::vector<std::string_view> splitAtSpaces(std::string_view line) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (start < line.size()) {
    const std::size_t end = line.find(' ', start);
    const std::size_t pieceEnd = end == std::string_view::npos ? line.size() : end;
    if (pieceEnd > start) {
      pieces.push_back(line.substr(start, pieceEnd - start));
    }
    start = pieceEnd + 1;
  }
  return pieces;
}

std::map<std::string, std::string> parseHeaders(const std::vector<std::string_view>& lines) {
  std::map<std::string, std::string> headers;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      continue;
    }
    std::string name =
        toLowerUnicode(trimUnicode(line.substr(0, colon), TrimSet::spaceSeparatorsAndTab));
    // The last occurrence of a name wins; values are never joined.
    headers[std::move(name)] = trimUnicode(line.substr(colon + 1), TrimSet::spaceSeparatorsAndTab);
  }
  return headers;
}

// Repeated Content-Length headers are accepted only when they say the same.
bool lengthsAgree(const std::vector<std::string_view>& lines) {
  std::optional<std::string> first;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::size_t colon = lines[i].find(':');
    if (colon == std::string_view::npos) continue;
    if (toLowerUnicode(trimUnicode(lines[i].substr(0, colon), TrimSet::spaceSeparatorsAndTab)) != "content-length") {
      continue;
    }
    std::string value = trimUnicode(lines[i].substr(colon + 1), TrimSet::spaceSeparatorsAndTab);
    if (first && *first != value) return false;
    first = std::move(value);
  }
  return true;
}

// An absolute-form target is split into its authority and its path; any
// other target is the path as sent. False for an http URI without a host.
bool splitTarget(std::string_view target, ParsedHTTPRequest& request) {
  constexpr std::string_view SCHEME = "http://";
  if (target.size() < SCHEME.size() || toLowerUnicode(target.substr(0, SCHEME.size())) != SCHEME) {
    request.path = std::string(target);
    return true;
  }
  const std::string_view rest = target.substr(SCHEME.size());
  const std::size_t end = std::min(rest.find_first_of("/?"), rest.size());
  if (end == 0) return false;
  request.authority = std::string(rest.substr(0, end));
  // Built by appending characters: g++ 12 at -O3 reports a false -Wrestrict
  // overlap for "/" + std::string and for assigning "/".
  const std::string_view path = rest.substr(end);
  request.path.reserve(path.size() + 1);
  if (!path.starts_with('/')) request.path.push_back('/');
  request.path.append(path);
  return true;
}

}  // namespace

HTTPParseResult parseHTTPRequest(std::string_view data) {
  const std::size_t headEnd = data.find(HEAD_TERMINATOR);
  if (headEnd == std::string_view::npos) {
    // No empty line yet: the whole buffer counts against the head limit, all
    // but a last CR, CR LF or CR LF CR that may begin the empty line, so that
    // a head at the limit is accepted however its bytes are split.
    const std::size_t counted = data.size() - partialTerminatorLength(data);
    if (static_cast<std::int64_t>(counted) > MAX_HTTP_HEADER_BYTES) {
      return headTooLarge();
    }
    return incomplete();
  }
  if (static_cast<std::int64_t>(headEnd) > MAX_HTTP_HEADER_BYTES) {
    return headTooLarge();
  }
  const std::string_view head = data.substr(0, headEnd);
  if (!isValidUTF8(head)) {
    return badRequest();
  }

  const std::vector<std::string_view> lines = splitLines(head);
  const std::vector<std::string_view> requestLine = splitAtSpaces(lines.front());
  if (requestLine.size() < 2) {
    return badRequest();
  }
  ParsedHTTPRequest request;
  request.method = toUpperUnicode(requestLine[0]);
  if (!splitTarget(requestLine[1], request)) {
    return badRequest();
  }
  request.headers = parseHeaders(lines);
  // Only Content-Length frames a body here: a chunked or otherwise encoded
  // one is refused rather than misread.
  if (request.headers.contains("transfer-encoding")) {
    return invalid(411, "Length Required");
  }
  if (!lengthsAgree(lines)) {
    return badRequest();
  }

  // The length is judged as soon as the head is complete, before any body byte.
  std::int64_t contentLength = 0;
  if (const auto found = request.headers.find("content-length"); found != request.headers.end()) {
    const std::optional<std::int64_t> parsed = parseDecimalInt64(found->second);
    if (!parsed || *parsed < 0) {
      return badRequest();
    }
    if (*parsed > MAX_HTTP_BODY_BYTES) {
      return invalid(413, "Payload Too Large");
    }
    contentLength = *parsed;
  }

  const std::size_t bodyStart = headEnd + HEAD_TERMINATOR.size();
  const auto bodyLength = static_cast<std::size_t>(contentLength);
  if (data.size() - bodyStart < bodyLength) {
    return incomplete();
  }
  request.body = std::string(data.substr(bodyStart, bodyLength));
  return complete(std::move(request));
}

}  // namespace lumaglot
