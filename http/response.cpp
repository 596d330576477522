#include "http/response.h"

#include "wire/unicode_text.h"

namespace lumaglot {
namespace {

constexpr std::string_view CRLF = "\r\n";

bool isPrintableASCIIWithoutSpace(std::string_view text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 33 || byte > 126) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string buildHTTPResponse(int status, std::string_view statusText,
                              std::optional<std::string_view> body,
                              const std::optional<std::string>& allowedOrigin,
                              std::string_view contentType) {
  // 204 carries neither content headers nor a body, whatever was passed.
  const bool hasContent = status != 204;
  const std::string_view bodyBytes = hasContent ? body.value_or(std::string_view{}) : std::string_view{};
  std::string response;
  response.reserve(256 + bodyBytes.size());
  response.append("HTTP/1.1 ").append(std::to_string(status)).append(" ").append(statusText).append(CRLF);
  if (allowedOrigin) {
    response.append("Access-Control-Allow-Origin: ").append(*allowedOrigin).append(CRLF);
    response.append("Vary: Origin").append(CRLF);
  }
  response.append("Access-Control-Allow-Methods: GET, POST, OPTIONS").append(CRLF);
  response.append("Access-Control-Allow-Headers: Content-Type, Authorization").append(CRLF);
  response.append("Access-Control-Max-Age: 600").append(CRLF);
  response.append("X-Content-Type-Options: nosniff").append(CRLF);
  response.append("Connection: close").append(CRLF);
  if (hasContent) {
    response.append("Content-Type: ").append(contentType).append(CRLF);
    response.append("Content-Length: ").append(std::to_string(bodyBytes.size())).append(CRLF);
  }
  response.append(CRLF);
  response.append(bodyBytes);
  return response;
}

std::optional<std::string> allowedCorsOrigin(const std::optional<std::string>& origin) {
  // Invalid UTF-8 holds a byte above 126, so it could never pass the byte test.
  if (!origin || !isValidUTF8(*origin)) {
    return std::nullopt;
  }
  std::string trimmed = trimUnicode(*origin, TrimSet::separatorsAndLineBreaks);
  // The byte test keeps a hostile origin from injecting header lines: the
  // echoed text can hold no CR, LF or space.
  if (trimmed.empty() || !isPrintableASCIIWithoutSpace(trimmed)) {
    return std::nullopt;
  }
  if (trimmed.starts_with("chrome-extension://") || trimmed.starts_with("moz-extension://")) {
    return trimmed;
  }
  return std::nullopt;
}

}  // namespace lumaglot
