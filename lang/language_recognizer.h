// The platform language recognizer (in the product CLD2 with the installed
// languages' word lexicons, scripted in tests). One recognizer serves one
// batch and one task at a time; it is reset before each text. It holds the
// lexicons' snapshot it was made with, so a text's recognition takes no lock.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/word_lexicons.h"
#include "lang/language_model.h"

namespace lumaglot {

struct LanguageHypothesis {
  std::string code;  // BCP-47 form; "und" for an undetermined language
  double probability = 0.0;  // 0.0 to 1.0
};

class LanguageRecognizer {
 public:
  virtual ~LanguageRecognizer() = default;
  virtual void reset() = 0;
  virtual void processString(const std::string& text) = 0;
  // At most maximum entries, most likely first, in the recognizer's own order.
  virtual std::vector<LanguageHypothesis> languageHypotheses(int maximum) = 0;
};

using LanguageRecognizerFactory = std::function<std::unique_ptr<LanguageRecognizer>()>;

// A new recognizer: the product's over the installed engine's lexicons, unless
// a test installed another factory.
std::unique_ptr<LanguageRecognizer> makeLanguageRecognizer();
// The product's recognizer over these lexicons. CLD2 decides a long text, and
// one of more than a dozen words that it is sure of; for other texts the
// words each language's lexicon knows (or its catalogue text uses often,
// as the language model counts) weigh with CLD2's best guess and the
// language model, a language without a lexicon wins on CLD2's word or on
// the model's finding it likeliest of all, and the log of how many people write each language tips ties and
// near-ties towards the more written. Null or empty
// lexicons: CLD2 alone, for every text.
std::unique_ptr<LanguageRecognizer> makeLanguageRecognizer(std::shared_ptr<const WordLexicons> lexicons,
                                                           std::shared_ptr<const LanguageModel> model = nullptr);
void installLanguageRecognizerFactory(LanguageRecognizerFactory factory);

// How many people write the language, in millions, as the recognizer's
// priors count them (a published survey, named where the table is); a
// language the table lacks counts as its least written one.
double languageWriters(std::string_view code);

// Whether the language's lexicon knows every prose word of the text that
// says anything of its language, as the recognizer reads words: names, and
// words that no lexicon knows ("stdout", "msgstr"), are read alike by every
// language and left aside. False when the lexicons lack the language.
bool lexiconReadsAll(const WordLexicons& lexicons, std::string_view code, std::string_view text);

}  // namespace lumaglot
