// Answers one complete request: host and origin rule, preflight, health,
// token check, translation, not found. Never fails: every outcome is response bytes. Runs
// on the task pool; holds nothing shared.
#pragma once

#include <asio/awaitable.hpp>
#include <string>
#include <string_view>

#include "base/config.h"
#include "http/request_parser.h"

namespace lumaglot {

asio::awaitable<std::string> handleHTTP(ParsedHTTPRequest request, Config cfg);
bool checkAuth(const ParsedHTTPRequest& request, const Config& cfg);
// Visits every byte when the lengths are equal.
bool constantTimeEquals(std::string_view a, std::string_view b);

}  // namespace lumaglot
