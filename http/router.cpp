#include "http/router.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <utility>

#include "http/response.h"
#include "service/batch_translation.h"
#include "service/health_report.h"
#include "wire/payloads.h"
#include "wire/unicode_text.h"

namespace lumaglot {
namespace {

using AllowedOrigin = std::optional<std::string>;

std::optional<std::string> headerValue(const ParsedHTTPRequest& request, const std::string& name) {
  const auto found = request.headers.find(name);
  if (found == request.headers.end()) {
    return std::nullopt;
  }
  return found->second;
}

// The first non-empty piece between question marks; the path itself when
// there is none. No other normalisation: comparisons are exact.
std::string routePath(const std::string& path) {
  std::size_t start = 0;
  while (start < path.size()) {
    const std::size_t end = std::min(path.find('?', start), path.size());
    if (end > start) {
      return path.substr(start, end - start);
    }
    start = end + 1;
  }
  return path;
}

// The names a loopback listener answers to, each with or without a port: a
// page on any other name (DNS rebinding) is refused.
bool namesLoopback(std::string_view host) {
  if (host.empty()) return true;
  const std::size_t bracket = host.rfind(']');
  const std::size_t colon = host.rfind(':');
  std::string_view name = host;
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
    const std::string_view port = host.substr(colon + 1);
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos) {
      return false;
    }
    name = host.substr(0, colon);
  }
  const std::string lower = toLowerUnicode(name);
  return lower == "127.0.0.1" || lower == "localhost" || lower == "[::1]";
}

// An absolute-form target names the host in place of the Host header.
std::string requestHost(const ParsedHTTPRequest& request) {
  if (request.authority) return *request.authority;
  return headerValue(request, "host").value_or("");
}

std::string errorResponse(int status, std::string_view statusText, std::string message,
                          const AllowedOrigin& allowedOrigin) {
  return jsonResponse(status, statusText, ErrorPayload{std::move(message)}, allowedOrigin);
}

asio::awaitable<std::string> translate(std::string body, AllowedOrigin allowedOrigin) {
  TranslateRequestPayload payload = decodeTranslateRequest(body);
  const TranslateResponsePayload result =
      co_await appleTranslateBatch(std::move(payload.texts), payload.from.value_or("auto"),
                                   std::move(payload.to), payload.strategy.value_or("highFidelity"),
                                   payload.format.value_or("text"));
  co_return jsonResponse(200, "OK", result, allowedOrigin);
}

asio::awaitable<std::string> health(Config cfg, AllowedOrigin allowedOrigin) {
  const HealthResponsePayload report = co_await collectHealth(std::move(cfg));
  co_return jsonResponse(200, "OK", report, allowedOrigin);
}

// The rules in their fixed order; the first one that answers ends the request.
asio::awaitable<std::string> route(ParsedHTTPRequest request, Config cfg,
                                   AllowedOrigin allowedOrigin) {
  const bool foreignHost = cfg.loopbackOnly() && !namesLoopback(requestHost(request));
  if (foreignHost || (request.headers.contains("origin") && !allowedOrigin)) {
    co_return errorResponse(403, "Forbidden", "허용되지 않은 Origin입니다.", std::nullopt);
  }
  if (request.method == "OPTIONS") {
    co_return buildHTTPResponse(204, "No Content", std::nullopt, allowedOrigin);
  }
  const std::string path = routePath(request.path);
  if (request.method == "GET" && (path == "/health" || path == "/")) {
    co_return co_await health(std::move(cfg), std::move(allowedOrigin));
  }
  if (!checkAuth(request, cfg)) {
    co_return errorResponse(401, "Unauthorized", "인증 토큰이 올바르지 않습니다.", allowedOrigin);
  }
  if (request.method == "POST" && (path == "/translate" || path == "/v1/translate")) {
    co_return co_await translate(std::move(request.body), std::move(allowedOrigin));
  }
  co_return errorResponse(404, "Not Found", "지원하지 않는 경로입니다: " + path, allowedOrigin);
}

}  // namespace

asio::awaitable<std::string> handleHTTP(ParsedHTTPRequest request, Config cfg) {
  const AllowedOrigin allowedOrigin = allowedCorsOrigin(headerValue(request, "origin"));
  // Decoding and translation failures, whatever their kind, become a 400 with
  // their description: the router answers every request and sends no 5xx.
  std::string failure;
  try {
    co_return co_await route(std::move(request), std::move(cfg), allowedOrigin);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  co_return errorResponse(400, "Bad Request", std::move(failure), allowedOrigin);
}

bool checkAuth(const ParsedHTTPRequest& request, const Config& cfg) {
  if (cfg.token.empty()) {
    return true;
  }
  const auto authorization = request.headers.find("authorization");
  if (authorization == request.headers.end()) {
    return false;
  }
  // Both forms are always compared, so the time taken does not tell which
  // form a guess was close to.
  const bool bearerMatches = constantTimeEquals(authorization->second, "Bearer " + cfg.token);
  const bool plainMatches = constantTimeEquals(authorization->second, cfg.token);
  return bearerMatches || plainMatches;
}

bool constantTimeEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  unsigned char difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    difference |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return difference == 0;
}

}  // namespace lumaglot
