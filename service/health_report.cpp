#include "service/health_report.h"

#include <algorithm>
#include <array>
#include <asio/co_spawn.hpp>
#include <asio/dispatch.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/use_awaitable.hpp>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/task_pool.h"
#include "engine/translation_engine.h"

namespace lumaglot {
namespace {

struct HealthPair {
  const char* source;
  const char* target;
};

// Reported in this order when installed; codes are used as written.
constexpr std::array<HealthPair, 5> HEALTH_PAIRS{{
    {"en", "ko"},
    {"ko", "en"},
    {"ja", "ko"},
    {"zh-Hans", "ko"},
    {"en", "ja"},
}};

// One child task: its own codes, one status query without a strategy; the
// label when installed.
asio::awaitable<std::optional<std::string>> installedLabel(std::string source, std::string target) {
  // Suspends once without leaving this pool thread. A child that has never
  // suspended hands its result to the group by a post, which wakes another
  // pool thread for nothing; one that has is handed back by dispatch, on the
  // thread that finishes it.
  co_await asio::dispatch(asio::use_awaitable);
  const std::shared_ptr<TranslationEngine> engine = translationEngine();
  // Named values: g++ 12 mishandles aggregate temporaries passed to a coroutine.
  Language from{source};
  Language to{target};
  const AvailabilityStatus status = co_await engine->status(std::move(from), std::move(to), std::nullopt);
  if (status != AvailabilityStatus::installed) co_return std::nullopt;
  co_return source + "->" + target;
}

asio::awaitable<std::int64_t> supportedCount() {
  const std::shared_ptr<TranslationEngine> engine = translationEngine();
  const std::vector<Language> languages = co_await engine->supportedLanguages();
  co_return static_cast<std::int64_t>(languages.size());
}

auto childTask(std::size_t index) {
  return asio::co_spawn(taskPool(), installedLabel(HEALTH_PAIRS[index].source, HEALTH_PAIRS[index].target),
                        asio::experimental::deferred);
}

// A child that failed counts as a pair not installed: the report never fails.
void keepLabel(std::exception_ptr failure, std::optional<std::string> label,
               std::vector<std::string>& labels) {
  if (!failure && label) labels.push_back(std::move(*label));
}

// The five queries run at once on the pool. The group hands back each
// child's result at its own index whatever the finishing order, so the labels
// come out in list order.
asio::awaitable<std::vector<std::string>> installedPairs() {
  auto [order, e0, l0, e1, l1, e2, l2, e3, l3, e4, l4] =
      co_await asio::experimental::make_parallel_group(childTask(0), childTask(1), childTask(2), childTask(3),
                                                       childTask(4))
          .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  (void)order;
  std::vector<std::string> labels;
  keepLabel(e0, std::move(l0), labels);
  keepLabel(e1, std::move(l1), labels);
  keepLabel(e2, std::move(l2), labels);
  keepLabel(e3, std::move(l3), labels);
  keepLabel(e4, std::move(l4), labels);
  co_return labels;
}

}  // namespace

asio::awaitable<HealthResponsePayload> collectHealth(Config cfg) {
  std::int64_t count = 0;
  try {
    count = co_await supportedCount();
  } catch (const std::exception&) {
    // The report never fails; an engine that cannot list languages lists none.
  }
  std::vector<std::string> pairs = co_await installedPairs();
  std::vector<std::string> strategies{"lowLatency"};
  if (translationEngine()->offersStrategies()) strategies = {"highFidelity", "lowLatency"};
  co_return HealthResponsePayload{.ok = true,
                                  .engine = "apple-translation",
                                  .host = cfg.host,
                                  .port = cfg.port,
                                  .authRequired = !cfg.token.empty(),
                                  .strategies = std::move(strategies),
                                  .supportedCount = count,
                                  .installedPairs = std::move(pairs)};
}

}  // namespace lumaglot
