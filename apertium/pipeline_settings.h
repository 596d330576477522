// How many engine pipelines a language pair may run, how long unused ones
// are kept and after how many texts one is replaced, from the environment:
// LUMAGLOT_PIPELINES (1 to 16; by default min(4, max(1, cores / 2))),
// LUMAGLOT_IDLE_SECONDS (0 to 31536000; 0 keeps them for ever; by default 300)
// LUMAGLOT_RECYCLE_TEXTS (0 to 1000000000; 0 never; by default 20000) and the
// memory budget of all pipelines, LUMAGLOT_MEMORY_MB (1 to 1048576; by
// default 1024).
// Read once by the entry, before any run mode starts. Pure apart from the
// environment read: any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>

namespace lumaglot {

inline constexpr std::size_t MAX_PIPELINES = 16;
inline constexpr long long MAX_IDLE_SECONDS = 31536000;  // a year
inline constexpr long long MAX_RECYCLE_TEXTS = 1000000000;
inline constexpr long long MAX_MEMORY_MB = 1048576;  // a terabyte

struct PipelineSettings {
  std::size_t pipelines = 1;
  std::chrono::seconds idleTime{300};
  std::size_t recycleTexts = 20000;
  std::size_t memoryMB = 1024;
};

// The variables as they are set, empty when unset.
struct PipelineVariables {
  std::optional<std::string_view> pipelines = std::nullopt;
  std::optional<std::string_view> idleSeconds = std::nullopt;
  std::optional<std::string_view> recycleTexts = std::nullopt;
  std::optional<std::string_view> memoryMB = std::nullopt;
};

std::size_t defaultPipelineCount(unsigned cores);

// Throws std::invalid_argument, with one line that names the variable, on
// any other value than a plain decimal number in range.
PipelineSettings parsePipelineSettings(const PipelineVariables& variables, unsigned cores);

// The same on this process's environment and hardware threads.
PipelineSettings pipelineSettingsFromEnvironment();

}  // namespace lumaglot
