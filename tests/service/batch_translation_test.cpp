/*
 * Runs appleTranslateBatch from end to end against a scripted engine and recognizer. A batch has
 * its codes normalised and, for "auto", a language detected for each text; texts are then grouped
 * by source, and each group goes to a session kept in the shared cache under
 * source|target|requested strategy. The tests follow that path through the result, the engine's
 * recorded queries, sessions and calls, and the keys left in the cache. Pairs must be scripted
 * before translate() is called, since a pair without a status counts as unsupported.
 */
#include "service/batch_translation.h"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/bridge_error.h"
#include "sessions/session_cache.h"
#include "tests/support/run_coroutine.h"
#include "tests/support/scripted_engine.h"

namespace lumaglot {
namespace {

using Texts = std::vector<std::string>;
using Status = AvailabilityStatus;

std::string translated(const std::string& text, const std::string& source, const std::string& target) {
  return ScriptedEngine::defaultTranslation(text, source, target);
}

// A fresh engine and recognizer, and the shared cache emptied before and after.
class BatchTest : public testing::Test {
 protected:
  RestoreProductEngines restore;  // first: outlives the scripts below
  void SetUp() override {
    engine = ScriptedEngine::install();
    script = RecognizerScript::install();
    runOnPool(SessionCache::shared().clear());
  }
  void TearDown() override { runOnPool(SessionCache::shared().clear()); }

  // Waits for the coroutine and lets its exception reach the caller, which the catch blocks and
  // EXPECT_THROW below depend on. Tests that name no strategy get keys ending in highFidelity.
  TranslateResponsePayload translate(Texts texts, std::string from, std::string to,
                                     std::string strategy = "highFidelity") {
    return runOnPool(appleTranslateBatch(std::move(texts), std::move(from), std::move(to), std::move(strategy)));
  }
  std::vector<std::string> cachedKeys() { return runOnPool(SessionCache::shared().keys()); }

  std::shared_ptr<ScriptedEngine> engine;
  std::shared_ptr<RecognizerScript> script;
};

// With no texts the codes are not even checked: a nonsense source and an unknown target raise no
// error, and the strategy is echoed as it was asked for.
TEST_F(BatchTest, EmptyBatchAsksNothing) {
  const auto result = translate({}, "  nonsense ", "xx-unknown", "someStrategy");
  EXPECT_TRUE(result.translations.empty());
  EXPECT_TRUE(result.detected.empty());
  EXPECT_EQ(result.strategy, "someStrategy");
  EXPECT_EQ(result.engine, "apple-translation");
  EXPECT_TRUE(engine->statusQueries().empty());
  EXPECT_EQ(script->recognizersMade(), 0);
  EXPECT_TRUE(cachedKeys().empty());
}

// The codes are compared after normalising, so "en" and "EN" are one language. No pair is scripted
// here, so any attempt to open a session would fail the batch.
TEST_F(BatchTest, GivenSourceInTheTargetLanguageComesBackUnchanged) {
  const auto result = translate({"one", " two ", ""}, "en", "EN", "lowLatency");
  EXPECT_EQ(result.translations, (Texts{"one", " two ", ""}));
  EXPECT_EQ(result.detected, (Texts{"en", "en", "en"}));
  EXPECT_EQ(result.strategy, "lowLatency");
  EXPECT_TRUE(engine->statusQueries().empty());
  EXPECT_TRUE(engine->sessionsMade().empty());
  EXPECT_TRUE(script->processedTexts().empty());
}

// " zh-cn" is trimmed and becomes zh-Hans, and "PT" becomes pt-BR. Only the normalised pair is
// installed, so raw codes would find none; in the key they would give one pair several entries.
TEST_F(BatchTest, NormalisedCodesReachDetectedTheKeyAndTheFactory) {
  engine->setPairStatus("zh-Hans", "pt-BR", Status::installed);
  const auto result = translate({"a", "b"}, " zh-cn", "PT");
  EXPECT_EQ(result.detected, (Texts{"zh-Hans", "zh-Hans"}));
  EXPECT_EQ(result.translations, (Texts{translated("a", "zh-Hans", "pt-BR"), translated("b", "zh-Hans", "pt-BR")}));
  EXPECT_EQ(result.strategy, "highFidelity");
  EXPECT_EQ(engine->sessionsMade(), (std::vector<SessionQuery>{{"zh-Hans", "pt-BR", Strategy::highFidelity}}));
  EXPECT_EQ(cachedKeys(), (Texts{"zh-Hans|pt-BR|highFidelity"}));
}

TEST_F(BatchTest, AutoTextsConfidentlyInTheTargetComeBackUnchanged) {
  script->setDefaultHypotheses({{"ko-KR", 0.65}, {"ja", 0.3}});
  // With ja installed, a session was possible. The texts stay unchanged because ko-KR counts as
  // the target ko, not for want of a pair.
  engine->setPairStatus("ja", "ko", Status::installed);
  const auto result = translate({"안녕", "하세요"}, "auto", "ko");
  EXPECT_EQ(result.translations, (Texts{"안녕", "하세요"}));
  EXPECT_EQ(result.detected, (Texts{"ko", "ko"}));
  EXPECT_TRUE(engine->sessionsMade().empty());
}

// Texts 0 and 3 form the ja group, 1 and 4 the fr group, and 2 is already Korean. The answers come
// back by group and must be put back by index, or "fr1" would receive the translation of "ja2".
TEST_F(BatchTest, AutoGroupsTextsAndPlacesEachTranslationAtItsText) {
  engine->setPairStatus("ja", "ko", Status::installed);
  engine->setPairStatus("fr", "ko", Status::installed);
  script->setHypotheses("ja1", {{"ja", 0.9}});
  script->setHypotheses("fr1", {{"fr", 0.9}});
  script->setHypotheses("ko1", {{"ko", 0.9}});
  script->setHypotheses("ja2", {{"ja", 0.8}});
  script->setHypotheses("fr2", {{"fr", 0.7}});

  const auto result = translate({"ja1", "fr1", "ko1", "ja2", "fr2"}, "auto", "ko");

  EXPECT_EQ(result.detected, (Texts{"ja", "fr", "ko", "ja", "fr"}));
  EXPECT_EQ(result.translations, (Texts{translated("ja1", "ja", "ko"), translated("fr1", "fr", "ko"), "ko1",
                                        translated("ja2", "ja", "ko"), translated("fr2", "fr", "ko")}));
  const auto calls = engine->translationCalls();
  // Two calls for four translated texts: a group travels as one call, not text by text.
  ASSERT_EQ(calls.size(), 2u);
  for (const TranslationCall& call : calls) {
    ASSERT_EQ(call.requests.size(), 2u);
    // Each group's texts in their batch order.
    const Texts sent{call.requests[0].sourceText, call.requests[1].sourceText};
    // The expected texts are chosen by the call's source, so the test does not depend on which
    // group is sent first.
    EXPECT_EQ(sent, call.source == "ja" ? (Texts{"ja1", "ja2"}) : (Texts{"fr1", "fr2"}));
  }
}

TEST_F(BatchTest, AutoTextWithoutHypothesesTakesTheFallbackOfTheFirstTwentyTexts) {
  engine->setPairStatus("de", "ko", Status::installed);
  engine->setPairStatus("it", "ko", Status::installed);
  Texts texts;
  // The letter in each text matters: a bare number would count as letterless and never reach a
  // session. None of these texts has hypotheses of its own, so all 21 depend on the fallback.
  for (int i = 0; i < 21; ++i) texts.push_back("t" + std::to_string(i));
  std::string sample = texts[0];
  for (int i = 1; i < 20; ++i) sample += "\n" + texts[static_cast<std::size_t>(i)];
  // The sample decides; the same sample with the 21st text would say it.
  script->setHypotheses(sample, {{"ko", 0.6}, {"fr", 0.3}, {"de", 0.01}});
  // A different answer for the sample of 21 texts, with its pair installed too, makes one text too
  // many show up as "it".
  script->setHypotheses(sample + "\n" + texts[20], {{"it", 0.9}});

  const auto result = translate(texts, "auto", "ko");

  ASSERT_FALSE(script->processedTexts().empty());
  // The joined sample is the first thing the recognizer sees, ahead of any single text.
  EXPECT_EQ(script->processedTexts().front(), sample);
  // In the sample's hypotheses ko is the target and fr has no installed pair, so de wins despite
  // its 0.01. The 21st text takes it as well, although it was not part of the sample.
  EXPECT_EQ(result.detected, Texts(21, "de"));
  EXPECT_EQ(result.translations[20], translated("t20", "de", "ko"));
}

// Without any hypotheses the fallback depends on the target alone, and the region does not matter:
// en-US counts as English. "?" has no letter and needs no translation, yet its detected language
// is still filled in.
TEST_F(BatchTest, DefaultFallbackIsKoreanTowardsEnglishAndEnglishOtherwise) {
  engine->setPairStatus("ko", "en-US", Status::installed);
  engine->setPairStatus("en", "es", Status::installed);
  EXPECT_EQ(translate({"?"}, "auto", "en-US").detected, Texts{"ko"});
  EXPECT_EQ(translate({"?"}, "auto", "es").detected, Texts{"en"});
  // An empty text holds no letter: it is its own translation and reaches no
  // session.
  engine->clearCounters();
  EXPECT_EQ(translate({""}, "", "es").translations, Texts{""});
  EXPECT_TRUE(engine->translationCalls().empty());
}

// There is no pair from the fallback ko into en: a text without a letter
// once failed the batch with "ko → en".
TEST_F(BatchTest, TextsWithoutALetterAreTheirOwnTranslationAndReachNoSession) {
  engine->setPairStatus("es", "en", Status::installed);
  script->setHypotheses("Ver el manual.", {{"es", 0.9}});
  // Punctuation, digits, a dash, an empty text and blanks: six texts for which no letter means no
  // translation.
  const Texts letterless{".", "(5),", "42", "\u2014", "", "   "};
  Texts texts{"Ver el manual."};
  texts.insert(texts.end(), letterless.begin(), letterless.end());

  const auto result = translate(texts, "auto", "en");

  Texts expected{translated("Ver el manual.", "es", "en")};
  expected.insert(expected.end(), letterless.begin(), letterless.end());
  EXPECT_EQ(result.translations, expected);
  Texts detected{"es"};
  // Letterless texts still report the fallback language, here ko, so detected keeps one entry for
  // each text.
  detected.insert(detected.end(), letterless.size(), "ko");
  EXPECT_EQ(result.detected, detected);
  ASSERT_EQ(engine->translationCalls().size(), 1u);
  // One request out of seven texts: the letterless ones are taken out before the group is sent,
  // not sent and then ignored.
  EXPECT_EQ(engine->translationCalls()[0].requests.size(), 1u);
  EXPECT_EQ(engine->sessionsMade(), (std::vector<SessionQuery>{{"es", "en", Strategy::highFidelity}}));
}

TEST_F(BatchTest, WithAGivenSourceOnlyTextsWithLettersMeetThePair) {
  // No fr->ko pair: letterless texts alone succeed, a text with letters fails as before.
  const auto kept = translate({"42", "(5),"}, "fr", "ko");
  EXPECT_EQ(kept.translations, (Texts{"42", "(5),"}));
  EXPECT_EQ(kept.detected, (Texts{"fr", "fr"}));
  EXPECT_EQ(kept.strategy, "highFidelity");
  EXPECT_TRUE(engine->statusQueries().empty());
  try {
    // One text with letters is enough to need the pair, and its failure fails the whole batch,
    // including "42", which would have succeeded alone.
    translate({"42", "Bonjour"}, "fr", "ko");
    FAIL() << "no error";
  } catch (const BridgeError& e) {
    EXPECT_EQ(e.kind(), BridgeError::Kind::unsupportedPair);
    EXPECT_EQ(e.errorDescription(), BridgeError::unsupportedPair("fr", "ko").errorDescription());
  }
}

// The engine may move blanks with the words it reorders; each translation
// keeps exactly its text's own white space at both ends, and its inside as
// the engine gave it.
TEST_F(BatchTest, TranslationsKeepTheirTextsOwnEdges) {
  struct Case {
    std::string text, engineAnswer, expected;
  };
  // In the third case the two leading spaces and the final newline come from the text, while the
  // newline inside comes from the engine. In the fourth the engine's no-break space and tabs are
  // dropped, so trimming must cover more than ASCII blanks, as the wide space in the fifth shows
  // for the text's side. The blank text has no letter, so "[x]" must never appear.
  const std::vector<Case> cases = {
      {"It is a design goal", " Es un gol de diseño", "Es un gol de diseño"},
      {", which would\ninstall", ", El cual instalaría\n", ", El cual instalaría"},
      {"  two words\n", "dos\npalabras", "  dos\npalabras\n"},
      {"\t tab and space ", "\u00a0tab y espacio\t\t", "\t tab y espacio "},
      {"\u3000wide", "ancho ", "\u3000ancho"},
      {" \n ", "[x]", " \n "},
      {"inside  stays", "  dentro   queda  ", "dentro   queda"},
  };
  std::map<std::string, std::string> answers;
  for (const Case& c : cases) answers[c.text] = c.engineAnswer;
  // The lookup uses the full text with its blanks, and at() throws on an unknown one. A text
  // trimmed before it was sent would therefore fail the batch instead of passing unnoticed.
  engine->setTranslator([answers](const std::string& text, const std::string&, const std::string&) {
    return answers.at(text);
  });
  engine->setPairStatus("en", "es", Status::installed);
  Texts texts, expected;
  for (const Case& c : cases) texts.push_back(c.text), expected.push_back(c.expected);
  EXPECT_EQ(translate(texts, "en", "es").translations, expected);
}

// The ja group comes first and succeeds, so its worker stays cached although the batch as a whole
// fails. Only a worker whose own translation fails is dropped.
TEST_F(BatchTest, NotInstalledGroupFailsTheBatchAndKeepsEarlierEntries) {
  engine->setPairStatus("ja", "ko", Status::installed);
  engine->setPairStatus("fr", "ko", Status::unsupported);
  // "supported" without "installed" leads to notInstalled, while an unsupported pair leads to
  // unsupportedPair. The error therefore names en, the fallback, and not the detected fr.
  engine->setPairStatus("en", "ko", Status::supported);
  script->setHypotheses("ja", {{"ja", 0.9}});
  script->setHypotheses("fr", {{"fr", 0.9}});
  try {
    translate({"ja", "fr"}, "auto", "ko");
    FAIL() << "no error";
  } catch (const BridgeError& e) {
    EXPECT_EQ(e.kind(), BridgeError::Kind::notInstalled);
    EXPECT_EQ(e.errorDescription(), BridgeError::notInstalled("en", "ko").errorDescription());
  }
  // fr cannot be translated, so its text fell back to en, which needs a download.
  EXPECT_EQ(cachedKeys(), (Texts{"ja|ko|highFidelity"}));
}

// A given source has no fallback, so the error names the pair that was asked for, with the target
// trimmed from " ko\n" to ko. It is raised before a worker exists, which leaves the cache empty.
TEST_F(BatchTest, GroupOfAPairThatIsNotInstalledFailsWithItsCodes) {
  engine->setPairStatus("fr", "ko", Status::supported);
  try {
    translate({"a", "b"}, "fr", " ko\n");
    FAIL() << "no error";
  } catch (const BridgeError& e) {
    EXPECT_EQ(std::string(e.what()), BridgeError::notInstalled("fr", "ko").errorDescription());
  }
  EXPECT_TRUE(cachedKeys().empty());
}

TEST_F(BatchTest, FailingTranslationLeavesNoCacheEntryAndTheNextBatchMakesANewSession) {
  engine->setPairStatus("ja", "ko", Status::installed);
  translate({"a"}, "ja", "ko");
  ASSERT_EQ(cachedKeys(), Texts{"ja|ko|highFidelity"});

  engine->failTranslations("ja", "ko");
  // The inner block checks the message and throws again, so EXPECT_THROW can still check the type.
  // The engine's own error arrives unchanged rather than wrapped in another text.
  EXPECT_THROW(
      {
        try {
          translate({"a"}, "ja", "ko");
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "scripted translation failure for ja->ko");
          throw;
        }
      },
      std::runtime_error);
  EXPECT_TRUE(cachedKeys().empty());

  EXPECT_EQ(translate({"a"}, "ja", "ko").translations, Texts{translated("a", "ja", "ko")});
  // One session for the first batch and one for the last. The failing batch used the cached one
  // and made none, and without the removal the last batch would have reused it, leaving the count
  // at 1.
  EXPECT_EQ(engine->sessionsMade().size(), 2u);
}

// Here the failing batch itself creates the entry, so the removal must also cover a worker that
// has never answered.
TEST_F(BatchTest, FailingFirstTranslationRemovesTheEntryItJustMade) {
  engine->setPairStatus("ja", "ko", Status::installed);
  engine->failTranslations("ja", "ko");
  EXPECT_THROW(translate({"a"}, "ja", "ko"), std::runtime_error);
  EXPECT_TRUE(cachedKeys().empty());
}

TEST_F(BatchTest, CachedWorkerReportsItsOwnStrategy) {
  // Installed only for low latency: the factory falls back and says so.
  engine->setStatus("ja", "ko", Strategy::lowLatency, Status::installed);
  // The entry is stored under the requested name, ja|ko|highFidelity, while the worker inside it
  // runs with lowLatency.
  EXPECT_EQ(translate({"a"}, "ja", "ko", "highFidelity").strategy, "lowLatency");
  engine->clearCounters();
  // Both strategies are installed from here on, so a new session would report highFidelity.
  // Getting lowLatency shows that the worker was reused, and that the strategy comes from it and
  // not from the request.
  engine->setPairStatus("ja", "ko", Status::installed);

  const auto result = translate({"b"}, "ja", "ko", "highFidelity");
  EXPECT_EQ(result.strategy, "lowLatency");
  EXPECT_EQ(result.translations, Texts{translated("b", "ja", "ko")});
  EXPECT_TRUE(engine->statusQueries().empty());
  EXPECT_TRUE(engine->sessionsMade().empty());
}

// The key holds the requested name and not the one the session ended up with. Two requests that
// both settle on lowLatency therefore make two sessions and take two places in the cache.
TEST_F(BatchTest, EachRequestedStrategyNameHasItsOwnKey) {
  // Installed only for low latency: both sessions end up with it.
  engine->setStatus("ja", "ko", Strategy::lowLatency, Status::installed);
  EXPECT_EQ(translate({"a"}, "ja", "ko", "highFidelity").strategy, "lowLatency");
  EXPECT_EQ(translate({"a"}, "ja", "ko", "lowLatency").strategy, "lowLatency");
  EXPECT_EQ(cachedKeys(), (Texts{"ja|ko|highFidelity", "ja|ko|lowLatency"}));
  EXPECT_EQ(engine->sessionsMade().size(), 2u);
}

TEST_F(BatchTest, FactoryFailureAfterAnEarlierGroupReturnsNoTranslations) {
  engine->setPairStatus("ja", "ko", Status::installed);
  script->setHypotheses("ja", {{"ja", 0.9}});
  // Neither xx nor the fallback en has a pair into ko, so this group cannot get a session.
  script->setHypotheses("xx", {{"xx", 0.9}});
  EXPECT_THROW(translate({"ja", "xx"}, "auto", "ko"), BridgeError);
  // The one call is the ja group's: it was translated before the failure, and its result is lost
  // with the batch.
  EXPECT_EQ(engine->translationCalls().size(), 1u);
}

// A session answers one response per request, in order; any other count
// fails the batch like a failed translation, and its worker is dropped.
struct WrongCount {
  const char* name;
  std::size_t responses;
};

// BatchTest supplies the fixture and WithParamInterface adds GetParam(), so the parameterised test
// shares the setup and cache clearing of the plain ones.
class BatchWithAWrongResponseCount : public BatchTest, public testing::WithParamInterface<WrongCount> {};

TEST_P(BatchWithAWrongResponseCount, FailsAndDropsTheWorker) {
  engine->setPairStatus("ja", "ko", Status::installed);
  const std::size_t count = GetParam().responses;
  // resize() either cuts the list or pads it. With 2 the third response goes missing, and with 4
  // one reading "extra" is added after the three real ones.
  engine->setResponseShaper([count](std::vector<TranslationResponse> responses) {
    responses.resize(count, {.targetText = "extra"});
    return responses;
  });
  try {
    translate({"a", "b", "c"}, "ja", "ko");
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "The translation session answered " + std::to_string(count) + " texts for 3.");
  }
  EXPECT_TRUE(cachedKeys().empty());
}

// The counts lie on both sides of the 3 texts sent, with none at all as the extreme.
INSTANTIATE_TEST_SUITE_P(Responses, BatchWithAWrongResponseCount,
                         testing::Values(WrongCount{"None", 0}, WrongCount{"TooFew", 2}, WrongCount{"TooMany", 4}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lumaglot
