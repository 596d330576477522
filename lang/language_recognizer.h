// The platform language recognizer (CLD2 in the product, scripted in tests).
// One recognizer serves one batch and one task at a time; it is reset before
// each text.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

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

// A new recognizer: CLD2 unless a test installed another factory.
std::unique_ptr<LanguageRecognizer> makeLanguageRecognizer();
void installLanguageRecognizerFactory(LanguageRecognizerFactory factory);

}  // namespace lumaglot
