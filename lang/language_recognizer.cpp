#include "lang/language_recognizer.h"

#include <climits>
#include <cstdio>  // CLD2's public header uses it without including it
#include <mutex>

#include <cld2/public/compact_lang_det.h>

namespace lumaglot {

namespace {

// CLD2's codes in the BCP-47 form the rest of the system uses.
std::string bcp47Code(CLD2::Language language) {
  if (language == CLD2::UNKNOWN_LANGUAGE || language == CLD2::TG_UNKNOWN_LANGUAGE) return "und";
  const std::string code = CLD2::LanguageCode(language);
  if (code == "zh") return "zh-Hans";
  if (code == "iw") return "he";
  if (code.empty() || code == "un" || code == "xx" || code == "xxx") return "und";
  return code;  // zh-Hant and all others stay as CLD2 writes them
}

// CLD2's summary of one text: up to three languages with the percentage of
// the text's bytes in each, most likely first.
class CLD2Recognizer : public LanguageRecognizer {
 public:
  void reset() override { hypotheses.clear(); }

  void processString(const std::string& text) override {
    hypotheses.clear();
    CLD2::Language languages[3];
    int percents[3] = {0, 0, 0};
    double scores[3];
    int textBytes = 0;
    bool reliable = false;
    int validPrefixBytes = 0;
    // The checking form: the text comes from outside, and the plain form
    // trusts its bytes to be valid UTF-8 (invalid input gives "unknown").
    const int length = text.size() > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(text.size());
    CLD2::ExtDetectLanguageSummaryCheckUTF8(text.data(), length, true, nullptr, 0, languages, percents,
                                            scores, nullptr, &textBytes, &reliable, &validPrefixBytes);
    int attributed = 0;
    for (int i = 0; i < 3; ++i) {
      if (percents[i] <= 0) continue;
      const std::string code = bcp47Code(languages[i]);
      if (code == "und") continue;
      attributed += percents[i];
      add(code, percents[i] / 100.0);
    }
    if (hypotheses.empty()) hypotheses.push_back({.code = "und", .probability = (100 - attributed) / 100.0});
  }

  std::vector<LanguageHypothesis> languageHypotheses(int maximum) override {
    if (maximum <= 0) return {};
    std::vector<LanguageHypothesis> result = hypotheses;
    if (result.size() > static_cast<std::size_t>(maximum)) result.resize(static_cast<std::size_t>(maximum));
    return result;
  }

 private:
  // CLD2 lists each language once, but two of its codes may map to one of ours.
  void add(const std::string& code, double probability) {
    for (LanguageHypothesis& existing : hypotheses) {
      if (existing.code == code) {
        existing.probability += probability;
        return;
      }
    }
    hypotheses.push_back({.code = code, .probability = probability});
  }

  std::vector<LanguageHypothesis> hypotheses;  // most likely first, as CLD2 ranks them
};

std::mutex factoryMutex;
LanguageRecognizerFactory installedFactory;  // guarded by factoryMutex

}  // namespace

std::unique_ptr<LanguageRecognizer> makeLanguageRecognizer() {
  LanguageRecognizerFactory factory;
  {
    std::lock_guard lock(factoryMutex);
    factory = installedFactory;
  }
  if (factory) return factory();
  return std::make_unique<CLD2Recognizer>();
}

void installLanguageRecognizerFactory(LanguageRecognizerFactory factory) {
  std::lock_guard lock(factoryMutex);
  installedFactory = std::move(factory);
}

}  // namespace lumaglot
