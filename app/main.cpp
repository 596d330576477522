// The entry: builds the Config, chooses one run mode and runs it.
#include <malloc.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <functional>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "apertium/apertium_analysers.h"
#include "apertium/apertium_engine.h"
#include "apertium/apertium_pipeline.h"
#include "apertium/pipeline_settings.h"
#include "app/run_mode.h"
#include "app/server.h"
#include "base/config.h"
#include "base/task_pool.h"
#include "engine/translation_engine.h"
#include "native/native_messaging.h"
#include "selftest/self_test.h"
#include "service/batch_translation.h"
#include "wire/payloads.h"

namespace lumaglot {
namespace {

[[noreturn]] void runTestTranslation(const Config& cfg) {
  std::string json;
  try {
    auto batch = appleTranslateBatch({*cfg.testText}, cfg.testFrom, cfg.testTo, cfg.testStrategy);
    const TranslateResponsePayload result =
        asio::co_spawn(taskPool(), std::move(batch), asio::use_future).get();
    json = encodeJSON(result);
  } catch (const std::exception& e) {
    std::cerr << "ERROR: " << e.what() << '\n';
    exitProcess(1);
  }
  std::cout << json << '\n';
  exitProcess(0);
}

// Blocking reads of standard input happen on this thread; translation and
// health run on the pool and are awaited.
[[noreturn]] void runNativeMessagingMode(const Config& cfg) {
  asio::io_context mainContext;
  auto done = asio::co_spawn(mainContext, runNativeMessaging(cfg), asio::use_future);
  mainContext.run();
  try {
    done.get();
  } catch (const std::exception&) {
    // The loop reports nothing on standard error; its end is the exit.
  }
  exitProcess(0);
}

}  // namespace
}  // namespace lumaglot

int main(int argc, char** argv) {
  using namespace lumaglot;
  // A peer or a browser that has gone must end a write with an error, not the
  // process.
  std::signal(SIGPIPE, SIG_IGN);
  // Pipeline programs end with the process, also one that is stopped and so
  // would never see its input close.
  std::at_quick_exit([] { killEveryPipelineProgram(); });
  // Fixed thresholds instead of glibc's sliding ones: large blocks (a
  // request's texts, a long translation) go back to the system when freed,
  // and so does the free top of every thread's heap, so an idle server
  // stays small after a large request.
  ::mallopt(M_MMAP_THRESHOLD, 64 * 1024);
  ::mallopt(M_TRIM_THRESHOLD, 256 * 1024);
  // One heap per pool thread would keep one thread's leftovers in each: two
  // heaps leave an idle server far less to hold.
  ::mallopt(M_ARENA_MAX, 2);
  // A bad value stops every run mode before it starts, the server before it listens.
  PipelineSettings pipelines;
  std::size_t maxConnections = 0;
  try {
    pipelines = pipelineSettingsFromEnvironment();
    maxConnections = maxConnectionsFromEnvironment();
  } catch (const std::invalid_argument& e) {
    std::cerr << e.what() << '\n';
    exitProcess(1);
  }
  // Only loading an analyser reads lttoolbox: until then its pages, touched
  // when the process was linked, go back.
  dropAnalyserLibraryPages();
  // The pipelines' pipes, timers and exit watches run on one thread of their
  // own, so a reply read or a text written wakes no pool thread. Made after
  // the task pool, so at exit it stops and joins before the pool goes: its
  // handlers resume callers there. Sessions hold its executor until the end.
  taskPool();
  static asio::thread_pool pipelineThread(1);
  // The one place that names the engine: everything else sees the interface.
  installTranslationEngine(std::make_shared<ApertiumEngine>(
      pipelineThread.get_executor(),
      SessionSettings{.pipelines = pipelines.pipelines,
                      .idleTime = pipelines.idleTime,
                      .deadline = {},
                      .recycleTexts = pipelines.recycleTexts,
                      .memoryBudget = std::make_shared<MemoryBudget>(
                          pipelines.memoryMB << 20,
                          MemoryBudget::Options{.runner = [](std::function<void()> measure) {
                            asio::post(taskPool(), std::move(measure));
                          }})}));
  const std::vector<std::string> arguments(argv, argv + argc);
  Config cfg = Config::parse(arguments);
  cfg.maxConnections = maxConnections;
  switch (chooseRunMode(cfg, arguments)) {
    case RunMode::help:
      std::cout << usageText();
      exitProcess(0);
    case RunMode::version:
      std::cout << versionText();
      exitProcess(0);
    case RunMode::selftest:
      exitProcess(runSelfTest() ? 0 : 1);
    case RunMode::nativeMessaging:
      runNativeMessagingMode(cfg);
    case RunMode::testTranslation:
      runTestTranslation(cfg);
    case RunMode::server:
      runServer(cfg);
  }
  return 1;
}
