/*
 * Checks that a RoutedSession feeds each text to one session and that session's output to a
 * second, keeping the input order. Two tests use ordinary programs, whose output is known exactly;
 * the last compares a route from the installed modes with its two halves run separately. A helper
 * turns the coroutine into a blocking call, so errors reach the test thread.
 */
#include "apertium/routed_session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "apertium/apertium_engine.h"
#include "apertium/apertium_session.h"
#include "base/task_pool.h"

namespace lumaglot {
namespace {

// run() returns once the coroutine has finished, so get() does not wait: it returns the responses
// or rethrows what the coroutine threw.
std::vector<TranslationResponse> translate(TranslationSession& session, std::vector<TranslationRequest> requests) {
  asio::io_context context;
  auto result = asio::co_spawn(context, session.translations(std::move(requests)), asio::use_future);
  context.run();
  return result.get();
}

std::vector<TranslationRequest> requestsOf(const std::vector<std::string>& texts) {
  std::vector<TranslationRequest> requests;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    requests.push_back({.sourceText = texts[i]});
  }
  return requests;
}

std::shared_ptr<TranslationSession> sessionOf(std::vector<ModeCommand> commands) {
  return ApertiumSession::start(commands, taskPool().get_executor());
}

// Two ordinary programs show the chaining: x becomes y in the first step and
// y becomes z in the second, so only a text that went through both, in
// that order, comes out with z.
TEST(RoutedSession, EveryTextGoesThroughBothStepsAndComesBackInOrder) {
  // With -z sed handles NUL-ended records, and with -u it flushes each one, which could otherwise
  // sit in its buffer while the session waits.
  RoutedSession session(sessionOf({{"sed", "-u", "-z", "s/x/y/g"}}), sessionOf({{"sed", "-u", "-z", "s/y/z/g"}}),
                        taskPool().get_executor());
  std::vector<std::string> texts;
  // The run of x grows by 97 and wraps at 3000: 2910 for i = 30, then 7 for i = 31. The leading
  // number makes swapped replies visible.
  for (int i = 0; i < 60; ++i) texts.push_back(std::to_string(i) + std::string(static_cast<std::size_t>(i * 97 % 3000), 'x'));
  texts.push_back("");
  const std::vector<TranslationResponse> responses = translate(session, requestsOf(texts));
  ASSERT_EQ(responses.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    std::string expected = texts[i];
    std::replace(expected.begin(), expected.end(), 'x', 'z');
    EXPECT_EQ(responses[i].targetText, expected) << i;
  }
  EXPECT_TRUE(translate(session, {}).empty());
}

TEST(RoutedSession, AProgramThatFailsInTheSecondStepFailsTheCall) {
  // Both sessions are built outside EXPECT_THROW, so the error must come from the call and not
  // from starting the failing program.
  RoutedSession session(sessionOf({{"cat"}}), sessionOf({{"sh", "-c", "echo 'no dictionary' >&2; exit 3"}}),
                        taskPool().get_executor());
  EXPECT_THROW(translate(session, requestsOf({"one", "two", "three"})), std::runtime_error);
}

// French to English through Spanish: the same as the two installed modes one
// after the other, text by text.
TEST(RoutedSession, ARealRouteEqualsItsTwoModesInTurn) {
  ApertiumEngine engine(taskPool().get_executor(), "/usr/share/apertium/modes");
  const auto route = engine.installedRoute({"fr"}, {"en"});
  ASSERT_EQ(route.size(), 2u) << "apertium-fr-es and apertium-eng-spa are installed by the set-up";
  EXPECT_EQ(route[0].target, "es");
  const std::vector<std::string> texts{"Bonjour, mon ami.", "La maison est rouge.", "",
                                       "Le chat dort sur le canapé depuis ce matin.", "Merci beaucoup !"};
  const std::shared_ptr<TranslationSession> routed = engine.startSession({"fr"}, {"en"});
  const std::vector<TranslationResponse> responses = translate(*routed, requestsOf(texts));
  const std::shared_ptr<TranslationSession> first = engine.startSession({"fr"}, {"es"});
  const std::shared_ptr<TranslationSession> second = engine.startSession({"es"}, {"en"});
  ASSERT_EQ(responses.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // Here each text is a call of its own, while the route got all five in one, so neighbouring
    // texts must not affect a translation.
    const std::string spanish = translate(*first, requestsOf({texts[i]})).at(0).targetText;
    EXPECT_EQ(responses[i].targetText, translate(*second, requestsOf({spanish})).at(0).targetText) << texts[i];
  }
  // A fixed answer, because the comparison above would also hold if both ways returned the same
  // wrong text.
  EXPECT_EQ(responses[1].targetText, "The house is red.");
}

}  // namespace
}  // namespace lumaglot
