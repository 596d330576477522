// The Apertium engine measured against its references, all in one run:
//  - throughput of one warm session with one pipeline and with P pipelines
//    (LUMAGLOT_PIPELINES, or the product's default for this machine), all texts
//    in one translations() call and the same texts as calls of 20, against
//    `apertium -u eng-spa` on the whole corpus file in one process, and against
//    a bare null-flush pipeline run the same two ways (the mode's programs with
//    -z, the same stream bytes less the session's markers, driven by a poll
//    loop with no session around it), and P bare pipelines side by side on
//    contiguous shares of the bytes (what the machine allows P pipelines);
//  - memory: the proportional set size (PSS) of the programs of a warm session
//    with one and with P pipelines, against one warm bare pipeline;
//  - latency of short sentences, one call at a time on a warm session, against
//    the same sentences through the bare pipeline, interleaved call by call so
//    both see the same load.
// Throughput runs in rounds, each method once per round; a ratio is the median
// over the rounds of the two methods' speed ratio within the same round, as
// the machine's load drifts between rounds.
//
// Usage: engine_bench CORPUS [rounds [latency calls]]
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iostream>
#include <limits>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "apertium/apertium_engine.h"
#include "apertium/apertium_pipeline.h"
#include "apertium/apertium_stream.h"
#include "apertium/mode_file.h"
#include "apertium/mode_index.h"
#include "apertium/pipeline_settings.h"
#include "base/task_pool.h"
#include "engine/translation_engine.h"

extern char** environ;

namespace lumaglot {
namespace {

constexpr std::size_t TEXT_COUNT = 2000;
constexpr std::size_t TEXTS_PER_SMALL_CALL = 20;
constexpr int LATENCY_WARM_UP_CALLS = 30;
constexpr double THROUGHPUT_TARGET = 0.8;             // one pipeline
constexpr double SEVERAL_PIPELINES_TARGET = 2.5;      // P pipelines
constexpr double LATENCY_P50_TARGET_MS = 4.0;

// Short texts as a web page holds them.
const std::vector<std::string> SHORT_SENTENCES = {
    "The weather is nice today.",
    "Where is the train station?",
    "Click here to read more.",
    "Sign in to your account.",
    "This page was last updated yesterday.",
    "Add the book to your cart.",
    "We use cookies to improve your experience.",
    "Your password must have at least eight characters.",
    "The meeting starts at ten o'clock.",
    "Free shipping on all orders.",
    "My brother lives in a small house near the river.",
    "Please enter a valid email address.",
    "Thank you for your message.",
    "The museum is closed on Mondays.",
    "Read the latest news from around the world.",
    "She bought three apples and a loaf of bread.",
};

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream content;
  content << file.rdbuf();
  if (!file) throw std::runtime_error("cannot read " + path.string());
  return content.str();
}

// About count texts of equal size, each cut at a paragraph end when one comes
// soon after its share, else at the next line end.
std::vector<std::string> cutTexts(const std::string& corpus, std::size_t count) {
  constexpr std::size_t PARAGRAPH_WINDOW = 200;
  std::vector<std::string> texts;
  std::size_t position = 0;
  for (std::size_t k = 1; k < count && position < corpus.size(); ++k) {
    const std::size_t share = corpus.size() * k / count;
    if (share < position) continue;
    std::size_t cut = corpus.find("\n\n", share);
    if (cut != std::string::npos && cut < share + PARAGRAPH_WINDOW) {
      cut += 2;
    } else {
      cut = corpus.find('\n', share);
      cut = cut == std::string::npos ? corpus.size() : cut + 1;
    }
    texts.push_back(corpus.substr(position, cut - position));
    position = cut;
  }
  if (position < corpus.size()) texts.push_back(corpus.substr(position));
  return texts;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

double percentile(std::vector<double> values, double fraction) {
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1))];
}

std::size_t totalBytes(const std::vector<std::string>& texts) {
  std::size_t bytes = 0;
  for (const std::string& text : texts) bytes += text.size();
  return bytes;
}

// `apertium -u eng-spa` reading input and writing output (files), timed from
// spawn to exit. Returns the seconds taken; throws when it fails.
double runApertium(const std::filesystem::path& input, const std::filesystem::path& output) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  char program[] = "apertium";
  char unknown[] = "-u";
  char pair[] = "eng-spa";
  char* argv[] = {program, unknown, pair, nullptr};
  const Clock::time_point start = Clock::now();
  pid_t pid = -1;
  const int error = posix_spawnp(&pid, program, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) throw std::runtime_error(std::string("cannot start apertium: ") + std::strerror(error));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  const double seconds = secondsSince(start);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("apertium failed");
  return seconds;
}

// The mode's programs with -z and nothing else: the texts' stream forms (the
// same bytes the session sends, less its marker blocks) written and the
// replies read in one poll loop, the programs' standard error drained.
class BarePipeline {
 public:
  explicit BarePipeline(const std::vector<ModeCommand>& commands)
      : pipeline(commands, taskPool().get_executor()), input(pipeline.takeInput()), output(pipeline.takeOutput()), errors(pipeline.takeErrors()) {
    ::fcntl(input, F_SETFL, ::fcntl(input, F_GETFL) | O_NONBLOCK);
    ::fcntl(errors, F_SETFL, ::fcntl(errors, F_GETFL) | O_NONBLOCK);
  }
  BarePipeline(const BarePipeline&) = delete;
  BarePipeline& operator=(const BarePipeline&) = delete;
  ~BarePipeline() {
    ::close(input);
    ::close(output);
    ::close(errors);
    pipeline.stop();
  }

  std::vector<pid_t> processIds() const { return pipeline.processIds(); }

  std::vector<std::string> translate(const std::vector<std::string>& texts) {
    std::string stream;
    for (const std::string& text : texts) {
      stream += deformatText(text);
      stream += "[]";
      stream += '\0';
    }
    std::vector<std::string> replies;
    std::size_t written = 0;
    char chunk[65536];
    while (replies.size() < texts.size()) {
      pollfd fds[3] = {{.fd = output, .events = POLLIN, .revents = 0},
                       {.fd = errors, .events = POLLIN, .revents = 0},
                       {.fd = input, .events = static_cast<short>(written < stream.size() ? POLLOUT : 0), .revents = 0}};
      if (::poll(fds, 3, 60000) <= 0) throw std::runtime_error("the bare pipeline stalled");
      if (fds[2].revents & (POLLOUT | POLLERR)) {
        const ssize_t n = ::write(input, stream.data() + written, stream.size() - written);
        if (n < 0 && errno != EAGAIN) throw std::runtime_error("the bare pipeline stopped reading");
        if (n > 0) written += static_cast<std::size_t>(n);
      }
      if (fds[1].revents & POLLIN) {
        [[maybe_unused]] const ssize_t ignored = ::read(errors, chunk, sizeof chunk);
      }
      if (fds[0].revents & (POLLIN | POLLHUP)) {
        const ssize_t n = ::read(output, chunk, sizeof chunk);
        if (n <= 0) throw std::runtime_error("the bare pipeline ended its output");
        pending.append(chunk, static_cast<std::size_t>(n));
        std::size_t end;
        while ((end = pending.find('\0')) != std::string::npos) {
          std::string_view reply(pending.data(), end);
          if (reply.ends_with("[]")) reply.remove_suffix(2);
          replies.push_back(reformatText(reply));
          pending.erase(0, end + 1);
        }
      }
    }
    return replies;
  }

 private:
  ApertiumPipeline pipeline;
  int input;
  int output;
  int errors;
  std::string pending;
};

std::vector<ModeCommand> engSpaCommands() {
  ModeIndex index(defaultApertiumModesDirectory());
  const std::optional<std::filesystem::path> mode = index.find("en", "es");
  if (!mode) throw std::runtime_error("the pair en-es is not installed");
  return withWordBoundBlanks(parseModeFile(readFile(*mode)));
}

// The pipelines' own thread, as the entry gives the engine.
asio::thread_pool& pipelineThread() {
  static asio::thread_pool thread(1);
  return thread;
}

std::shared_ptr<TranslationSession> startSession(std::size_t pipelines) {
  const std::shared_ptr<TranslationEngine> engine =
      std::make_shared<ApertiumEngine>(pipelineThread().get_executor(),
                                       SessionSettings{.pipelines = pipelines, .idleTime = {}, .deadline = {}});
  const AvailabilityStatus status =
      asio::co_spawn(taskPool(), engine->status(Language{"en"}, Language{"es"}, std::nullopt), asio::use_future)
          .get();
  if (status != AvailabilityStatus::installed) throw std::runtime_error("the pair en-es is not installed");
  return asio::co_spawn(taskPool(), engine->makeSession(Language{"en"}, Language{"es"}, std::nullopt),
                        asio::use_future)
      .get();
}

std::vector<std::string> translateBySession(TranslationSession& session, std::vector<std::string>::const_iterator begin,
                                            std::vector<std::string>::const_iterator end) {
  std::vector<TranslationRequest> requests;
  for (auto text = begin; text != end; ++text) requests.push_back({.sourceText = *text});
  std::vector<TranslationResponse> responses =
      asio::co_spawn(taskPool(), session.translations(std::move(requests)), asio::use_future).get();
  if (responses.size() != static_cast<std::size_t>(end - begin)) {
    throw std::runtime_error("the session gave a wrong number of responses");
  }
  std::vector<std::string> translations;
  for (TranslationResponse& response : responses) translations.push_back(std::move(response.targetText));
  return translations;
}

// One way of translating the whole corpus, timed; the translations of the
// last run stay for the checks.
struct Method {
  std::string label;
  std::function<double()> run;
  std::vector<double> seconds;  // per round
  std::optional<std::size_t> bare;  // the bare pipeline run the same way, for the engine's own overhead
};

std::vector<std::string> bySmallCalls(const std::vector<std::string>& texts,
                                      const std::function<std::vector<std::string>(std::vector<std::string>)>& call) {
  std::vector<std::string> translations;
  for (std::size_t i = 0; i < texts.size(); i += TEXTS_PER_SMALL_CALL) {
    const std::size_t end = std::min(texts.size(), i + TEXTS_PER_SMALL_CALL);
    std::vector<std::string> part =
        call(std::vector<std::string>(texts.begin() + static_cast<std::ptrdiff_t>(i),
                                      texts.begin() + static_cast<std::ptrdiff_t>(end)));
    translations.insert(translations.end(), part.begin(), part.end());
  }
  return translations;
}

std::vector<std::string> bySession(TranslationSession& session, const std::vector<std::string>& texts) {
  return translateBySession(session, texts.begin(), texts.end());
}

struct ThroughputRun {
  std::vector<Method> methods;  // apertium first
  std::size_t apertiumOutputBytes = 0;
  std::size_t sessionOutputBytes = 0;
  bool allAgree = true;  // every run through one pipeline gave the same translations
  // Apertium's tagger carries some state from one text to the next in a
  // pipeline, so spreading the texts over several pipelines changes the
  // translation of a few of them: the most texts any such run changed.
  std::size_t mostSpreadDifferences = 0;
  std::size_t textCount = 0;
};

// Each round runs every method once, starting one later in the list than the
// round before, so that no method always runs first on a machine whose load
// drifts. Sessions and pipelines are fresh for each run, started and warmed
// (one short call; for several pipelines also one call that starts them all)
// before the clock runs.
ThroughputRun measureThroughput(const std::filesystem::path& corpusPath, const std::vector<std::string>& texts,
                                const std::vector<ModeCommand>& commands, std::size_t pipelines, int rounds,
                                const std::filesystem::path& scratch) {
  ThroughputRun run;
  run.textCount = texts.size();
  const std::filesystem::path apertiumOutput = scratch / "apertium-output.txt";
  std::vector<std::string> first;
  std::vector<std::vector<std::string>> spread;
  auto check = [&](std::vector<std::string> translations, std::size_t count) {
    if (count > 1) {
      spread.push_back(std::move(translations));
    } else if (first.empty()) {
      first = std::move(translations);
      run.sessionOutputBytes = totalBytes(first);
    } else if (translations != first) {
      run.allAgree = false;
    }
  };
  auto timedSession = [&](bool small, std::size_t count) {
    std::shared_ptr<TranslationSession> session = startSession(count);
    bySession(*session, {SHORT_SENTENCES.front()});
    // A warm session has all its pipelines running: a call of more than a few
    // kilobytes starts them (P=1 keeps the bare pipeline's warm-up, so that
    // their translations can be compared exactly).
    if (count > 1) bySession(*session, std::vector<std::string>(texts.begin(), texts.begin() + 40));
    const Clock::time_point start = Clock::now();
    std::vector<std::string> translations =
        small ? bySmallCalls(texts, [&](std::vector<std::string> part) { return bySession(*session, part); })
              : bySession(*session, texts);
    const double seconds = secondsSince(start);
    check(std::move(translations), count);
    return seconds;
  };
  auto timedBare = [&](bool small) {
    BarePipeline bare(commands);
    bare.translate({SHORT_SENTENCES.front()});
    const Clock::time_point start = Clock::now();
    std::vector<std::string> translations =
        small ? bySmallCalls(texts, [&](std::vector<std::string> part) { return bare.translate(part); })
              : bare.translate(texts);
    const double seconds = secondsSince(start);
    check(std::move(translations), 1);
    return seconds;
  };
  // P bare pipelines side by side, each with a contiguous share of the bytes:
  // what the machine allows P pipelines at most.
  auto timedBares = [&](std::size_t count) {
    std::vector<std::unique_ptr<BarePipeline>> bares;
    for (std::size_t k = 0; k < count; ++k) {
      bares.push_back(std::make_unique<BarePipeline>(commands));
      bares.back()->translate({SHORT_SENTENCES.front()});
    }
    std::vector<std::vector<std::string>> shares(count);
    const std::size_t bytes = totalBytes(texts);
    std::size_t placed = 0;
    for (const std::string& text : texts) {
      shares[std::min(count - 1, placed * count / std::max<std::size_t>(bytes, 1))].push_back(text);
      placed += text.size();
    }
    std::vector<std::vector<std::string>> results(count);
    const Clock::time_point start = Clock::now();
    std::vector<std::thread> threads;
    for (std::size_t k = 0; k < count; ++k) {
      threads.emplace_back([&, k] { results[k] = bares[k]->translate(shares[k]); });
    }
    for (std::thread& thread : threads) thread.join();
    const double seconds = secondsSince(start);
    std::vector<std::string> translations;
    for (std::vector<std::string>& part : results) translations.insert(translations.end(), part.begin(), part.end());
    check(std::move(translations), count);
    return seconds;
  };
  run.methods = {
      {"apertium -u eng-spa, whole file, one process",
       [&] {
         const double seconds = runApertium(corpusPath, apertiumOutput);
         run.apertiumOutputBytes = std::filesystem::file_size(apertiumOutput);
         return seconds;
       },
       {},
       std::nullopt},
      {"session P=1, all texts in one call", [&] { return timedSession(false, 1); }, {}, 5},
      {"session P=1, calls of 20 one after another", [&] { return timedSession(true, 1); }, {}, 6},
      {"session P=" + std::to_string(pipelines) + ", all texts in one call",
       [&, pipelines] { return timedSession(false, pipelines); }, {}, 7},
      {"session P=" + std::to_string(pipelines) + ", calls of 20 one after another",
       [&, pipelines] { return timedSession(true, pipelines); }, {}, 6},
      {"bare -z pipeline, all texts at once", [&] { return timedBare(false); }, {}, std::nullopt},
      {"bare -z pipeline, calls of 20 texts", [&] { return timedBare(true); }, {}, std::nullopt},
      {std::to_string(pipelines) + " bare -z pipelines side by side, a share each",
       [&, pipelines] { return timedBares(pipelines); }, {}, std::nullopt},
  };
  const std::size_t count = run.methods.size();
  for (int r = 0; r < rounds; ++r) {
    for (std::size_t i = 0; i < count; ++i) {
      Method& method = run.methods[(static_cast<std::size_t>(r) + i) % count];
      method.seconds.push_back(method.run());
    }
    std::fprintf(stderr, "  round %d:", r + 1);
    for (const Method& method : run.methods) std::fprintf(stderr, " %.2f s", method.seconds.back());
    std::fprintf(stderr, "\n");
  }
  for (const std::vector<std::string>& translations : spread) {
    std::size_t differences = texts.size();
    if (translations.size() == first.size()) {
      differences = 0;
      for (std::size_t i = 0; i < first.size(); ++i) differences += translations[i] != first[i] ? 1 : 0;
    }
    run.mostSpreadDifferences = std::max(run.mostSpreadDifferences, differences);
  }
  return run;
}

// The median over the rounds of a's speed divided by b's, each pair from the
// same round.
double speedRatio(const Method& a, const Method& b) {
  std::vector<double> ratios;
  for (std::size_t r = 0; r < a.seconds.size(); ++r) ratios.push_back(b.seconds[r] / a.seconds[r]);
  return median(ratios);
}

struct LatencyRun {
  std::vector<double> sessionMillis;
  std::vector<double> bareMillis;
  std::size_t mismatches = 0;
};

LatencyRun measureLatency(const std::vector<ModeCommand>& commands, std::size_t pipelines, int calls) {
  LatencyRun run;
  std::shared_ptr<TranslationSession> session = startSession(pipelines);
  BarePipeline bare(commands);
  for (int i = -LATENCY_WARM_UP_CALLS; i < calls; ++i) {
    const auto sentence = SHORT_SENTENCES.begin() + (i + LATENCY_WARM_UP_CALLS) % SHORT_SENTENCES.size();
    Clock::time_point start = Clock::now();
    const std::vector<std::string> bySession = translateBySession(*session, sentence, sentence + 1);
    const double sessionMillis = secondsSince(start) * 1000;
    start = Clock::now();
    const std::vector<std::string> byBare = bare.translate({*sentence});
    const double bareMillis = secondsSince(start) * 1000;
    if (i < 0) continue;
    run.sessionMillis.push_back(sessionMillis);
    run.bareMillis.push_back(bareMillis);
    if (bySession != byBare) ++run.mismatches;
  }
  return run;
}

// Kilobytes of proportional set size, from /proc/PID/smaps_rollup.
std::size_t pssKilobytes(pid_t pid) {
  std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string name;
  std::size_t kilobytes = 0;
  while (rollup >> name) {
    if (name == "Pss:") {
      rollup >> kilobytes;
      return kilobytes;
    }
    rollup.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  throw std::runtime_error("no PSS for process " + std::to_string(pid));
}

std::size_t pssKilobytes(const std::vector<pid_t>& pids) {
  std::size_t total = 0;
  for (pid_t pid : pids) total += pssKilobytes(pid);
  return total;
}

struct MemoryRun {
  std::size_t bareKilobytes = 0;
  std::vector<std::pair<std::size_t, std::size_t>> sessionKilobytes;  // pipelines, PSS
};

// Every pipeline warm: the session has translated the corpus in one call (so
// each of its pipelines has had a share), the bare pipeline too. All are
// measured at once, so that pages they share count a part to each.
MemoryRun measureMemory(const std::vector<std::string>& texts, const std::vector<ModeCommand>& commands,
                        std::size_t pipelines) {
  MemoryRun run;
  BarePipeline bare(commands);
  bare.translate(texts);
  std::vector<std::shared_ptr<TranslationSession>> sessions;
  for (std::size_t count : {std::size_t{1}, pipelines}) {
    sessions.push_back(startSession(count));
    bySession(*sessions.back(), texts);
  }
  run.bareKilobytes = pssKilobytes(bare.processIds());
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    const auto& session = dynamic_cast<const ApertiumSession&>(*sessions[i]);
    run.sessionKilobytes.emplace_back(i == 0 ? 1 : pipelines, pssKilobytes(session.processIds()));
  }
  return run;
}

void printMemory(const MemoryRun& run) {
  std::printf("\nMemory, PSS of the programs, each pipeline warm\n");
  std::printf("  %-46s %9s %8s\n", "", "MB", "/ bare");
  std::printf("  %-46s %9.1f %8.2f\n", "bare -z pipeline (reference)", run.bareKilobytes / 1024.0, 1.0);
  for (const auto& [count, kilobytes] : run.sessionKilobytes) {
    const std::string label = "session P=" + std::to_string(count);
    std::printf("  %-46s %9.1f %8.2f\n", label.c_str(), kilobytes / 1024.0,
                static_cast<double>(kilobytes) / static_cast<double>(run.bareKilobytes));
  }
}

const char* verdict(bool met) { return met ? "met" : "NOT met"; }

void printThroughput(const ThroughputRun& run, std::size_t corpusBytes) {
  const std::vector<Method>& methods = run.methods;
  const double megabytes = static_cast<double>(corpusBytes) / 1e6;
  std::printf("\nThroughput, en->es, %.2f MB in %zu rounds; ratios are medians of the rounds' speed ratios\n",
              megabytes, methods.front().seconds.size());
  std::printf("  %-46s %9s %7s %11s %8s\n", "", "median s", "KB/s", "/ apertium", "/ bare");
  for (const Method& method : methods) {
    const double seconds = median(method.seconds);
    std::printf("  %-46s %9.2f %7.1f %11.2f", method.label.c_str(), seconds, megabytes * 1000 / seconds,
                speedRatio(method, methods[0]));
    if (method.bare) std::printf(" %8.2f", speedRatio(method, methods[*method.bare]));
    std::printf("\n");
  }
  std::printf("  output bytes: apertium %zu, session %zu; one-pipeline session and bare runs all agree: %s\n",
              run.apertiumOutputBytes, run.sessionOutputBytes, run.allAgree ? "yes" : "NO");
  std::printf("  texts translated otherwise when spread over several pipelines (tagger context): at most %zu of %zu\n",
              run.mostSpreadDifferences, run.textCount);
}

}  // namespace
}  // namespace lumaglot

int main(int argc, char** argv) {
  using namespace lumaglot;
  if (argc < 2 || argc > 4) {
    std::cerr << "usage: engine_bench CORPUS [rounds [latency calls]]\n";
    return 2;
  }
  const std::filesystem::path corpusPath = argv[1];
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const int latencyCalls = argc > 3 ? std::max(1, std::atoi(argv[3])) : 1000;
  int exitCode = 0;
  try {
    const std::string corpus = readFile(corpusPath);
    const std::vector<std::string> texts = cutTexts(corpus, TEXT_COUNT);
    const std::vector<ModeCommand> commands = engSpaCommands();
    std::fprintf(stderr, "corpus %zu bytes in %zu texts (%zu to %zu bytes each)\n", corpus.size(), texts.size(),
                 std::min_element(texts.begin(), texts.end(), [](auto& a, auto& b) { return a.size() < b.size(); })->size(),
                 std::max_element(texts.begin(), texts.end(), [](auto& a, auto& b) { return a.size() < b.size(); })->size());

    const std::size_t pipelines = pipelineSettingsFromEnvironment().pipelines;
    std::fprintf(stderr, "P = %zu pipelines for the several-pipeline runs\n", pipelines);
    const ThroughputRun throughput =
        measureThroughput(corpusPath, texts, commands, pipelines, rounds, corpusPath.parent_path());
    const LatencyRun latency = measureLatency(commands, pipelines, latencyCalls);
    const MemoryRun memory = measureMemory(texts, commands, pipelines);

    printThroughput(throughput, corpus.size());
    printMemory(memory);
    const double sessionP50 = percentile(latency.sessionMillis, 0.5);
    const double bareP50 = percentile(latency.bareMillis, 0.5);
    std::printf("\nLatency, one short sentence per call, %d calls interleaved (ratio = session / bare)\n",
                latencyCalls);
    std::printf("  %-44s %8s %8s\n", "", "p50 ms", "p99 ms");
    std::printf("  %-44s %8.3f %8.3f\n", "session (warm)", sessionP50, percentile(latency.sessionMillis, 0.99));
    std::printf("  %-44s %8.3f %8.3f\n", "bare -z pipeline (reference)", bareP50, percentile(latency.bareMillis, 0.99));
    std::printf("  %-44s %8.2f %8.2f\n", "ratio", sessionP50 / bareP50,
                percentile(latency.sessionMillis, 0.99) / percentile(latency.bareMillis, 0.99));
    std::printf("  translations differing from the bare pipeline's: %zu\n", latency.mismatches);

    const double oneCallRatio = speedRatio(throughput.methods[1], throughput.methods[0]);
    const double smallCallsRatio = speedRatio(throughput.methods[2], throughput.methods[0]);
    const double severalRatio = speedRatio(throughput.methods[3], throughput.methods[0]);
    std::printf("\ntarget one call, P=1 / apertium >= %.2f: %.2f, %s\n", THROUGHPUT_TARGET, oneCallRatio,
                verdict(oneCallRatio >= THROUGHPUT_TARGET));
    std::printf("target one call, P=%zu / apertium >= %.2f: %.2f, %s\n", pipelines, SEVERAL_PIPELINES_TARGET,
                severalRatio, verdict(severalRatio >= SEVERAL_PIPELINES_TARGET));
    std::printf("calls of 20, P=1 / apertium (no target of its own): %.2f\n", smallCallsRatio);
    std::printf("target latency p50 < %.1f ms: %.3f ms, %s\n", LATENCY_P50_TARGET_MS, sessionP50,
                verdict(sessionP50 < LATENCY_P50_TARGET_MS));
    if (!throughput.allAgree || latency.mismatches != 0) exitCode = 1;
  } catch (const std::exception& e) {
    std::cerr << "engine_bench: " << e.what() << '\n';
    exitCode = 1;
  }
  std::fflush(nullptr);
  // Pool threads may still be at work: no static destructors.
  std::_Exit(exitCode);
}
