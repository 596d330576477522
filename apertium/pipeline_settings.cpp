/*
 * Turns four environment variables into checked pipeline settings.
 * pipelineSettingsFromEnvironment() gathers the raw texts and the core count, and
 * parsePipelineSettings() starts from the defaults and replaces those whose variable is set. The
 * first bad value throws, so a caller gets either complete settings or none.
 */
#include "apertium/pipeline_settings.h"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>

#include "wire/unicode_text.h"

namespace lumaglot {
namespace {

constexpr std::size_t MAX_DEFAULT_PIPELINES = 4;

// Digits only: no sign, no blanks, no empty text; at most the limit.
std::optional<long long> plainNumber(std::string_view text, long long limit) {
  // Twelve digits at most come to 999999999999, which fits a long long, so the loop cannot
  // overflow before the limit is checked. Leading zeros are accepted, so "007" gives 7.
  if (text.empty() || text.size() > 12) return std::nullopt;
  long long value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value > limit) return std::nullopt;
  return value;
}

[[noreturn]] void refuse(const char* variable, const std::string& range, std::string_view value) {
  throw std::invalid_argument(oneLine(std::string(variable) + " must be a whole number from " + range + ", not \"" +
                                          std::string(value) + "\".",
                                      200));
}

// Set but empty differs from unset: it yields an empty view, which plainNumber() rejects, so it is
// refused and not replaced by the default. The view points into the environment and is good only
// while the variable stays unchanged.
std::optional<std::string_view> environmentValue(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string_view(value);
}

}  // namespace

// hardware_concurrency() may return 0 when the count is unknown, which gives 1 here. 6 cores give
// 3 and 32 give 4.
std::size_t defaultPipelineCount(unsigned cores) {
  return std::min<std::size_t>(MAX_DEFAULT_PIPELINES, std::max<std::size_t>(1, cores / 2));
}

PipelineSettings parsePipelineSettings(const PipelineVariables& variables, unsigned cores) {
  PipelineSettings settings{.pipelines = defaultPipelineCount(cores)};
  if (const std::optional<std::string_view> text = variables.pipelines) {
    const std::optional<long long> value = plainNumber(*text, static_cast<long long>(MAX_PIPELINES));
    // plainNumber() checks only the upper limit, so zero is turned away here. refuse() does not
    // return, which makes the dereference below valid.
    if (!value || *value < 1) refuse("LUMAGLOT_PIPELINES", "1 to " + std::to_string(MAX_PIPELINES), *text);
    settings.pipelines = static_cast<std::size_t>(*value);
  }
  if (const std::optional<std::string_view> text = variables.idleSeconds) {
    const std::optional<long long> value = plainNumber(*text, MAX_IDLE_SECONDS);
    // Zero is let through here and for recycleTexts, where it has a meaning of its own.
    if (!value) refuse("LUMAGLOT_IDLE_SECONDS", "0 to " + std::to_string(MAX_IDLE_SECONDS), *text);
    settings.idleTime = std::chrono::seconds(*value);
  }
  if (const std::optional<std::string_view> text = variables.recycleTexts) {
    const std::optional<long long> value = plainNumber(*text, MAX_RECYCLE_TEXTS);
    if (!value) refuse("LUMAGLOT_RECYCLE_TEXTS", "0 to " + std::to_string(MAX_RECYCLE_TEXTS), *text);
    settings.recycleTexts = static_cast<std::size_t>(*value);
  }
  if (const std::optional<std::string_view> text = variables.memoryMB) {
    const std::optional<long long> value = plainNumber(*text, MAX_MEMORY_MB);
    if (!value || *value < 1) refuse("LUMAGLOT_MEMORY_MB", "1 to " + std::to_string(MAX_MEMORY_MB), *text);
    settings.memoryMB = static_cast<std::size_t>(*value);
  }
  return settings;
}

PipelineSettings pipelineSettingsFromEnvironment() {
  return parsePipelineSettings({.pipelines = environmentValue("LUMAGLOT_PIPELINES"),
                                .idleSeconds = environmentValue("LUMAGLOT_IDLE_SECONDS"),
                                .recycleTexts = environmentValue("LUMAGLOT_RECYCLE_TEXTS"),
                                .memoryMB = environmentValue("LUMAGLOT_MEMORY_MB")},
                               std::thread::hardware_concurrency());
}

}  // namespace lumaglot
