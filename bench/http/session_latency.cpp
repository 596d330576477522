// The engine's bare latency for one short sentence: one warm session of the
// process's translation engine, timed call by call with no HTTP, cache or
// batch logic around it. bench/http/run.sh compares lumaglot's POST
// /translate latency with this figure.
//
// Usage: session_latency [source target text calls]
// Prints one line: "p50_ms=... p99_ms=... calls=..."
#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "apertium/apertium_engine.h"
#include "base/task_pool.h"
#include "engine/translation_engine.h"

namespace lumaglot {
namespace {

struct Options {
  std::string source = "en";
  std::string target = "es";
  std::string text = "The weather is nice today.";
  int calls = 500;
};

constexpr int WARM_UP_CALLS = 20;

asio::awaitable<std::vector<double>> timeCalls(Options options) {
  const std::shared_ptr<TranslationEngine> engine = std::make_shared<ApertiumEngine>();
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
    std::vector<TranslationRequest> requests{{.sourceText = options.text, .clientIdentifier = {}}};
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
  Options options;
  if (argc == 5) {
    options = {argv[1], argv[2], argv[3], std::max(1, std::atoi(argv[4]))};
  } else if (argc != 1) {
    std::cerr << "usage: session_latency [source target text calls]\n";
    return 2;
  }
  try {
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
