// How many engine pipelines a language pair may run and how long unused ones
// are kept, from the environment: LUMAGLOT_PIPELINES (1 to 16; by default
// min(4, max(1, cores / 2))) and LUMAGLOT_IDLE_SECONDS (0 to 31536000; 0 keeps
// them for ever; by default 300). Read once by the entry, before any run mode
// starts. Pure apart from the environment read: any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>

namespace lumaglot {

inline constexpr std::size_t MAX_PIPELINES = 16;
inline constexpr long long MAX_IDLE_SECONDS = 31536000;  // a year

struct PipelineSettings {
  std::size_t pipelines = 1;
  std::chrono::seconds idleTime{300};
};

std::size_t defaultPipelineCount(unsigned cores);

// The values as the variables hold them, empty when unset. Throws
// std::invalid_argument, with one line that names the variable, on any other
// value than a plain decimal number in range.
PipelineSettings parsePipelineSettings(std::optional<std::string_view> pipelines,
                                       std::optional<std::string_view> idleSeconds, unsigned cores);

// The same on this process's environment and hardware threads.
PipelineSettings pipelineSettingsFromEnvironment();

}  // namespace lumaglot
