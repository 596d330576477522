// The engine's bare latency for one short sentence: one warm session of the
// process's translation engine, timed call by call with no HTTP, cache or
// batch logic around it, with as many pipelines as LUMAGLOT_PIPELINES gives
// lumaglot. bench/http/run.sh compares lumaglot's POST /translate latency
// with this figure.
//
// Usage: session_latency [source target text calls]
// A text of the form @FILE stands for the file's lines, one text each, taken
// in turn call after call (the sentences bench/http/run.sh sends).
// Prints one line: "p50_ms=... p99_ms=... calls=..."
#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "apertium/apertium_engine.h"
#include "apertium/pipeline_settings.h"
#include "base/task_pool.h"
#include "engine/translation_engine.h"

namespace lumaglot {
namespace {

struct Options {
  std::string source = "en";
  std::string target = "es";
  std::vector<std::string> texts{"The weather is nice today."};
  int calls = 500;
};

std::vector<std::string> readTexts(const std::string& argument) {
  if (!argument.starts_with('@')) return {argument};
  std::ifstream file(argument.substr(1));
  if (!file) throw std::runtime_error("cannot read " + argument.substr(1));
  std::vector<std::string> texts;
  for (std::string line; std::getline(file, line);) {
    if (!line.empty()) texts.push_back(line);
  }
  if (texts.empty()) throw std::runtime_error(argument.substr(1) + " holds no text");
  return texts;
}

constexpr int WARM_UP_CALLS = 20;

asio::awaitable<std::vector<double>> timeCalls(Options options) {
  const PipelineSettings pipelines = pipelineSettingsFromEnvironment();
  static asio::thread_pool pipelineThread(1);  // as the entry gives the engine
  const std::shared_ptr<TranslationEngine> engine = std::make_shared<ApertiumEngine>(
      pipelineThread.get_executor(), SessionSettings{.pipelines = pipelines.pipelines, .idleTime = pipelines.idleTime, .deadline = {}});
  const Language source{options.source};
  const Language target{options.target};
  const AvailabilityStatus status =
      co_await engine->status(source, target, Strategy::highFidelity);
  if (status != AvailabilityStatus::installed) {
    throw std::runtime_error("the pair " + options.source + "-" + options.target +
                             " is not installed");
  }
  const std::shared_ptr<TranslationSession> session =
      co_await engine->makeSession(source, target, Strategy::highFidelity);
  std::vector<double> millis;
  for (int i = -WARM_UP_CALLS; i < options.calls; ++i) {
    const std::string& text =
        options.texts[static_cast<std::size_t>(i + WARM_UP_CALLS) % options.texts.size()];
    std::vector<TranslationRequest> requests{{.sourceText = text}};
    const auto start = std::chrono::steady_clock::now();
    const std::vector<TranslationResponse> responses =
        co_await session->translations(std::move(requests));
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    if (responses.size() != 1) throw std::runtime_error("expected one response");
    if (i >= 0) millis.push_back(took.count());
  }
  co_return millis;
}

double percentile(std::vector<double> values, double fraction) {
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1));
  return values[index];
}

}  // namespace
}  // namespace lumaglot

int main(int argc, char** argv) {
  using namespace lumaglot;
  if (argc != 5 && argc != 1) {
    std::cerr << "usage: session_latency [source target text|@file calls]\n";
    return 2;
  }
  try {
    Options options;
    if (argc == 5) {
      options = {argv[1], argv[2], readTexts(argv[3]), std::max(1, std::atoi(argv[4]))};
    }
    const std::vector<double> millis =
        asio::co_spawn(taskPool(), timeCalls(options), asio::use_future).get();
    std::printf("p50_ms=%.3f p99_ms=%.3f calls=%zu\n", percentile(millis, 0.5),
                percentile(millis, 0.99), millis.size());
  } catch (const std::exception& e) {
    std::cerr << "session_latency: " << e.what() << '\n';
    std::fflush(nullptr);
    std::_Exit(1);
  }
  std::fflush(nullptr);
  // Pool threads and the engine's pipelines may still be at work: no static
  // destructors.
  std::_Exit(0);
}
