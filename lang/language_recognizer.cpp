#include "lang/language_recognizer.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>  // CLD2's public header uses it without including it
#include <limits>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include <cld2/public/compact_lang_det.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "engine/translation_engine.h"
#include "lang/language_model.h"
#include "lang/text_words.h"
#include "wire/unicode_text.h"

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

// CLD2's summary of one text: up to three languages with the share of the
// text's bytes in each, most likely first (two of its codes may map to one of
// ours), and whether CLD2 calls it reliable.
struct CLD2Summary {
  std::vector<LanguageHypothesis> languages;  // never "und"
  std::vector<double> scores;                // CLD2's normalised score of each of languages
  int attributedPercent = 0;
  bool reliable = false;
  double topScore = 0.0;  // CLD2's normalised score of its first language

  double shareOf(const std::string& code) const {
    for (const LanguageHypothesis& h : languages) {
      if (h.code == code) return h.probability;
    }
    return 0.0;
  }
};

CLD2Summary summarise(const std::string& text, int flags) {
  CLD2::Language languages[3];
  int percents[3] = {0, 0, 0};
  double scores[3] = {0.0, 0.0, 0.0};
  int textBytes = 0;
  int validPrefixBytes = 0;
  CLD2Summary summary;
  // The checking form: the text comes from outside, and the plain form
  // trusts its bytes to be valid UTF-8 (invalid input gives "unknown").
  const int length = text.size() > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(text.size());
  CLD2::ExtDetectLanguageSummaryCheckUTF8(text.data(), length, true, nullptr, flags, languages, percents, scores,
                                          nullptr, &textBytes, &summary.reliable, &validPrefixBytes);
  summary.topScore = scores[0];
  for (int i = 0; i < 3; ++i) {
    if (percents[i] <= 0) continue;
    const std::string code = bcp47Code(languages[i]);
    if (code == "und") continue;
    summary.attributedPercent += percents[i];
    const double share = percents[i] / 100.0;
    auto existing = std::find_if(summary.languages.begin(), summary.languages.end(),
                                 [&](const LanguageHypothesis& h) { return h.code == code; });
    if (existing != summary.languages.end()) {
      existing->probability += share;
    } else {
      summary.languages.push_back({.code = code, .probability = share});
      summary.scores.push_back(scores[i]);
    }
  }
  return summary;
}

// CLD2's answer as it stands: its languages by their shares, or "und" with
// the share it could not attribute.
std::vector<LanguageHypothesis> cld2Hypotheses(const CLD2Summary& summary) {
  if (!summary.languages.empty()) return summary.languages;
  return {{.code = "und", .probability = (100 - summary.attributedPercent) / 100.0}};
}

// A text of more bytes is CLD2's alone: it is right on 99.5% of such
// catalogue texts, and a long text costs what CLD2 costs.
constexpr std::size_t LONG_TEXT_BYTES = 600;
// Beyond this many words CLD2 has enough text: a text it is sure of keeps
// its answer.
constexpr std::size_t SHORT_TEXT_WORDS = 12;
// CLD2's normalised score from which its reliable answer is taken as sure.
// Its "reliable" alone is not: on 13+-word catalogue texts in Spanish it
// answers English reliably for a few English option names, and European
// Portuguese texts with "ficheiro" it calls Galician reliably at scores up to
// about 1000 (from here on, no catalogue text of the tuning domains changes).
constexpr double SURE_SCORE = 1000.0;
// CLD2's best guess counts as this many known words: it settles ties among
// languages whose lexicons know the same words, and little more.
constexpr double CLD2_GUESS_WORDS = 0.3;
// How far CLD2's guess goes ahead of a leader whose lexicon reads fewer of
// the words: just, so both stay listed and about as likely.
constexpr double CLD2_HOLD_LEAD = 0.01;
// A word the language's lexicon does not know counts against it, by this
// share of a known word (the model's letter statistics judge such words
// better). A language whose lexicon knows too few of the words to score
// above nothing is not listed.
constexpr double UNKNOWN_WORD_COST = 0.1;
// The language model's evidence: each nat by which a language's likelihood
// of the words lies below the likeliest language's costs it this share of a
// known word; the letter n-grams of a word, which are many and far from
// independent, count for this share of a nat each. Both tuned on half of
// bench/detect's domains (the others are the held-out check).
constexpr double MODEL_WEIGHT = 0.5;
constexpr double LETTER_WEIGHT = 0.1;
// A language the model has is credited this share of a known word per word,
// less its shortfall: a word no lexicon knows ("contrasinal") goes to the
// language the model finds likeliest when that one is installed, and not
// when a language without a lexicon is likelier still (German). Tuned on
// the same domains.
constexpr double MODEL_CREDIT = 0.3;
// A language without a lexicon scores as if this many times CLD2's share of
// the words were known to it, in proportion to CLD2's confidence: none at a
// normalised score of UNSURE_SCORE (where CLD2's guesses of such languages on
// short texts of installed ones lie), all from CONFIDENT_SCORE (where most
// of its right answers on German, Dutch and Basque texts lie).
constexpr double UNANALYSED_WEIGHT = 3.0;
constexpr double UNSURE_SCORE = 300.0;
constexpr double CONFIDENT_SCORE = 900.0;
// Where the language model finds a language without a lexicon likeliest of
// all its languages, that language scores at least as if this share of the
// words were known to it: CLD2 has no confident guess of most short Dutch
// texts ("' ' is geen array", "ongeldige array-index"), and English, whose
// lexicon knows their loanwords, took them. The prior still holds it back
// as the least written language. Tuned on the tuning half of bench/detect's
// domains (from 0.8 to 1.6 a word, the installed languages hardly change).
constexpr double UNANALYSED_MODEL_WORDS = 1.0;
// A word the language's lexicon lacks counts as known to it when its own
// catalogue text uses the word often, at least once in e^VOUCHED_NATS words
// (about 22,000), and within VOUCHED_MARGIN nats as often as the language
// that uses it most: Apertium's Portuguese analysers lack "inválido", which
// Portuguese catalogues use as often as Spanish ones (once in about 900
// words). Only a word that some installed analyser knows: the rule stands
// in for one analyser's gap, and a word that none knows ("stdout",
// "checksum") is an identifier that every catalogue writes, no word of the
// one that writes it most. Tuned on the tuning half of bench/detect's
// domains.
constexpr double VOUCHED_NATS = 10.0;
constexpr double VOUCHED_MARGIN = 1.0;
// A language is listed when it scores at most this much below the best.
constexpr double LISTED_GAP = 1.2;
// Probabilities grow with the lead in known words: a softmax over the listed
// scores, so that one word more makes a language 0.82 likely against one
// rival, and the overlap of neighbouring languages' words (Galician knows
// most words of a Spanish sentence) does not dilute a clear lead.
constexpr double CERTAINTY_PER_WORD = 1.5;
constexpr std::size_t MAX_LISTED = 3;
// How many people write each language, in millions: CLDR 41's territory
// data (Unicode Common Locale Data Repository, common/supplemental/
// supplementalData.xml, <territoryInfo>; Debian's unicode-cldr-core 41),
// summed over the territories as population x populationPercent x
// writingPercent (the territory's literacyPercent where no writingPercent is
// given), for the languages with an Apertium analyser and those bench/detect
// measures without a pair. A text that reads as well in two languages is
// far more often in the one more people write.
struct Writers {
  std::string_view code;
  double millions;
};
constexpr std::array<Writers, 12> WRITERS = {{{"en", 1326.0},
                                              {"es", 465.2},
                                              {"fr", 219.3},
                                              {"pt", 207.2},
                                              {"de", 123.3},
                                              {"it", 69.5},
                                              {"nl", 31.4},
                                              {"ro", 21.7},
                                              {"ca", 8.48},
                                              {"gl", 3.43},
                                              {"eu", 1.06},
                                              {"oc", 0.10}}};
// A short text's score adds this share of a known word per nat of its
// language's writers (their natural log), among the languages whose lexicons
// know the most of its words: there Spanish leads Galician by 2.0 words,
// Catalan by 1.6 and Portuguese by 0.3, which settles ties and the near-ties
// that the language model's catalogue statistics leave between lexicons
// that know the same words. A language whose lexicon knows fewer of the
// words counts as the least written of those that know the most, so the
// prior never tips a text away from a word only one language knows; a
// letter only one language uses is the model's evidence (each letter n-gram
// holding it, rare or unseen in the others, costs them about half a word,
// and a letter sits in several). Tuned on the tuning half of bench/detect's
// domains.
constexpr double PRIOR_PER_NAT = 0.4;
// Where no lexicon knows every word, the leaders' known words are no tie
// but a guess (a Galician verb that neither lexicon knows, a name), and the
// prior counts this share: it still leans to the more written language
// without outweighing the language model's reading of the unknown word.
// Tuned on the same half.
constexpr double PARTIAL_PRIOR_SHARE = 0.5;

double writers(std::string_view code) {
  const auto found = std::find_if(WRITERS.begin(), WRITERS.end(), [&](const Writers& w) { return w.code == code; });
  return found != WRITERS.end() ? found->millions : WRITERS.back().millions;
}

double cld2Confidence(double score) {
  return std::clamp((score - UNSURE_SCORE) / (CONFIDENT_SCORE - UNSURE_SCORE), 0.0, 1.0);
}

// Whether the lexicon knows the word: whole, or each of its apostrophe parts
// in the form a lexicon lists it: an elision keeps its apostrophe ("l'" of
// "l'arxiu"), an enclitic may lead with it ("'s").
bool knowsWord(const WordLexicons& lexicons, std::size_t index, const std::u32string& word) {
  if (lexicons.knows(index, word)) return true;
  if (word.find(U'\'') == std::u32string::npos) return false;
  std::size_t start = 0;
  while (start <= word.size()) {
    std::size_t end = word.find(U'\'', start);
    const bool last = end == std::u32string::npos;
    if (last) end = word.size();
    const std::u32string part = word.substr(start, end - start);
    const bool known = lexicons.knows(index, part) || (!last && lexicons.knows(index, part + U"'")) ||
                       (start > 0 && lexicons.knows(index, U"'" + part));
    if (!known) return false;
    if (last) break;
    start = end + 1;
  }
  return true;
}

// Whether the lexicon knows the text's word at this position: alone, within
// the hyphenated whole it is written in ("suprimi-los": Galician's analyser
// lists the verb with its clitic, not "suprimi"), or as a part of a two-word
// entry with its neighbour ("de repente": Apertium's Spanish analyser lists
// "repente" only within it).
bool knowsWordAt(const WordLexicons& lexicons, std::size_t index, const ProseText& prose, std::size_t at) {
  const std::vector<std::u32string>& words = prose.words;
  if (knowsWord(lexicons, index, words[at])) return true;
  if (!prose.compounds[at].empty() && lexicons.knows(index, prose.compounds[at])) return true;
  if (at > 0 && lexicons.knows(index, words[at - 1] + U' ' + words[at])) return true;
  return at + 1 < words.size() && lexicons.knows(index, words[at] + U' ' + words[at + 1]);
}

// Per language of the model, how far the words' likelihood in it lies below
// the likeliest of the model's languages, installed or not: a German text
// puts every installed language behind German.
std::vector<double> modelShortfall(const LanguageModel* model, const std::vector<std::u32string>& words) {
  if (!model) return {};
  const LanguageModel::Likelihoods likelihoods = model->likelihoods(words);
  std::vector<double> scores(likelihoods.words.size());
  for (std::size_t m = 0; m < scores.size(); ++m) {
    scores[m] = likelihoods.words[m] + LETTER_WEIGHT * likelihoods.letters[m];
  }
  const double best = *std::max_element(scores.begin(), scores.end());
  for (double& score : scores) score = best - score;
  return scores;
}

// The word in lower case, as the rest of the system lowers text (wire's full
// case mapping); the words here are code points, the mapping's text UTF-8.
std::u32string lowerCase(const std::u32string& word) {
  std::string bytes;
  icu::UnicodeString::fromUTF32(reinterpret_cast<const UChar32*>(word.data()), static_cast<std::int32_t>(word.size()))
      .toUTF8String(bytes);
  const icu::UnicodeString lower = icu::UnicodeString::fromUTF8(toLowerUnicode(bytes));
  std::u32string out(static_cast<std::size_t>(lower.countChar32()), U'\0');
  UErrorCode status = U_ZERO_ERROR;
  lower.toUTF32(reinterpret_cast<UChar32*>(out.data()), static_cast<std::int32_t>(out.size()), status);
  return U_SUCCESS(status) ? out : word;
}

// A name of the text: a word written with a capital that no lexicon knows
// in lower case. Listed: some lexicon lists it capitalised (an analyser's
// proper noun: "Paolo", "Madore").
struct Name {
  std::u32string word;
  bool listed = false;
};

// Written with a capital and not all in capitals ("Rubin", not "SECS").
bool capitalised(const std::u32string& word) {
  auto isLower = [](char32_t c) { return u_islower(static_cast<UChar32>(c)) != 0; };
  return !word.empty() && u_isupper(static_cast<UChar32>(word.front())) != 0 && std::any_of(word.begin(), word.end(), isLower);
}

// The word as a name of the text, if it is one.
std::optional<Name> asName(const WordLexicons& lexicons, const std::u32string& word) {
  if (!capitalised(word)) return std::nullopt;
  const std::u32string lower = lowerCase(word);
  Name name{.word = word};
  for (std::size_t i = 0; i < lexicons.languages().size(); ++i) {
    if (lexicons.knows(i, lower)) return std::nullopt;
    name.listed = name.listed || lexicons.knows(i, word);
  }
  return name;
}

// The text's names: such words after its first ("Bonzini"), and the first
// when a name follows it and it is listed, or every word after it is a
// listed name ("Padraig Brady"). A name is written alike in every language,
// and the analysers that list more names (Italian's, Portuguese's) would
// take a text of names for theirs; a German noun, capitalised too, is
// rarely listed. The first word, capitalised in most texts, is looked up
// only after a name, or when a capitalised word follows it: a given name
// that an analyser lists and no lexicon knows in lower case ("Paul",
// "Danilo") makes the capitalised word after it a surname, though that is
// some language's word in lower case too ("Rubin", Romanian's "ruby").
std::vector<Name> textNames(const WordLexicons& lexicons, const std::vector<std::u32string>& words) {
  std::vector<Name> names;
  bool secondIsName = false;
  bool restListed = true;
  for (std::size_t w = 1; w < words.size(); ++w) {
    const std::optional<Name> name = asName(lexicons, words[w]);
    if (name) names.push_back(*name);
    if (w == 1) secondIsName = name.has_value();
    restListed = restListed && name && name->listed;
  }
  if (secondIsName) {
    const std::optional<Name> first = asName(lexicons, words[0]);
    if (first && (first->listed || restListed)) names.push_back(*first);
  } else if (words.size() >= 2 && capitalised(words[1])) {
    const std::optional<Name> first = asName(lexicons, words[0]);
    if (first && first->listed) {
      names.push_back({.word = words[1]});
      names.push_back(*first);
    }
  }
  return names;
}

std::vector<LanguageHypothesis> weigh(const WordLexicons& lexicons, const ProseText& prose,
                                      const CLD2Summary& guess, const LanguageModel* model,
                                      const std::vector<std::u32string>& modelWords, bool onlyNames) {
  const std::vector<std::u32string>& words = prose.words;
  std::vector<LanguageHypothesis> scored;
  std::vector<double> knownOf;  // per entry of scored; -1 for a language without a lexicon
  const std::vector<std::string>& codes = lexicons.languages();
  const auto count = static_cast<double>(words.size());
  const std::vector<double> behind = modelShortfall(model, modelWords);
  // Per word, the model's likelihood of the word itself per language (empty
  // when the model lacks it).
  std::vector<std::vector<double>> wordRows;
  if (model) {
    for (const std::u32string& word : words) wordRows.push_back(model->wordLikelihoods(word));
  }
  // Per word, whether some lexicon knows it: asked only of a word that a
  // language's catalogues would vouch for, and then once.
  enum class Known : char { unasked, yes, no };
  std::vector<Known> someLexiconKnows(words.size(), Known::unasked);
  auto anyLexiconKnows = [&](std::size_t w) {
    if (someLexiconKnows[w] == Known::unasked) {
      bool known = false;
      for (std::size_t j = 0; j < codes.size() && !known; ++j) known = knowsWordAt(lexicons, j, prose, w);
      someLexiconKnows[w] = known ? Known::yes : Known::no;
    }
    return someLexiconKnows[w] == Known::yes;
  };
  for (std::size_t i = 0; i < codes.size(); ++i) {
    std::optional<std::size_t> row;  // the language's in the model
    if (model) {
      const auto m = std::find(model->languages().begin(), model->languages().end(), codes[i]);
      if (m != model->languages().end()) row = static_cast<std::size_t>(m - model->languages().begin());
    }
    // The score without the lexicon's words: the model's and CLD2's part.
    // A text of names alone lists every language alike, for the prior.
    double evidence = CLD2_GUESS_WORDS * guess.shareOf(codes[i]) - UNKNOWN_WORD_COST * count + (onlyNames ? 1.0 : 0.0);
    if (row) evidence += MODEL_CREDIT * count - MODEL_WEIGHT * behind[*row];
    // A language that would score nothing even knowing every word is never
    // listed: its lexicon is not asked (the lookups are most of the cost).
    if (evidence + (1.0 + UNKNOWN_WORD_COST) * count <= 0.0) continue;
    double known = 0.0;
    for (std::size_t w = 0; w < words.size(); ++w) {
      bool knows = knowsWordAt(lexicons, i, prose, w);
      if (!knows && row && !wordRows[w].empty()) {
        const double mostUsed = *std::max_element(wordRows[w].begin(), wordRows[w].end());
        const double used = wordRows[w][*row];
        knows = used >= -VOUCHED_NATS && used >= mostUsed - VOUCHED_MARGIN && anyLexiconKnows(w);
      }
      known += knows ? 1.0 : 0.0;
    }
    const double score = evidence + (1.0 + UNKNOWN_WORD_COST) * known;
    if (score > 0.0) {
      scored.push_back({.code = codes[i], .probability = score});
      knownOf.push_back(known);
    }
  }
  // The best score of a language that knows at least half of the words (as
  // counted above: its lexicon's, or ones its catalogues use often).
  double bestKnowing = std::numeric_limits<double>::infinity();
  for (std::size_t k = 0; k < scored.size(); ++k) {
    if (count > 0.0 && 2.0 * knownOf[k] >= count) {
      bestKnowing = std::isinf(bestKnowing) ? scored[k].probability : std::max(bestKnowing, scored[k].probability);
    }
  }
  for (std::size_t i = 0; i < guess.languages.size(); ++i) {
    const LanguageHypothesis& h = guess.languages[i];
    if (std::find(codes.begin(), codes.end(), h.code) != codes.end()) continue;
    double score = UNANALYSED_WEIGHT * h.probability * cld2Confidence(guess.scores[i]) * count;
    // CLD2 alone, sure on a short text of a language that neither a lexicon
    // nor the model has ("Sem link para" Indonesian, "Mot de passe :"
    // Norwegian), is no match for a language that knows at least half of
    // the words: it scores at most as that language, and the prior puts it
    // behind. Where no installed language knows so many ("runt", Dutch,
    // which CLD2 calls Swedish), CLD2's guess stands.
    if (model && std::find(model->languages().begin(), model->languages().end(), h.code) == model->languages().end()) {
      score = std::min(score, bestKnowing);
    }
    if (score > 0.0) {
      scored.push_back({.code = h.code, .probability = score});
      knownOf.push_back(-1.0);
    }
  }
  // The model's likeliest language, when no lexicon has it, is credited
  // as a language whose lexicon knew so many of the words.
  if (!behind.empty() && count > 0) {
    const auto likeliest = static_cast<std::size_t>(std::min_element(behind.begin(), behind.end()) - behind.begin());
    const std::string& code = model->languages()[likeliest];
    if (std::find(codes.begin(), codes.end(), code) == codes.end()) {
      const double score = UNANALYSED_MODEL_WORDS * count;
      const auto listed = std::find_if(scored.begin(), scored.end(), [&](const LanguageHypothesis& h) { return h.code == code; });
      if (listed != scored.end()) {
        listed->probability = std::max(listed->probability, score);
      } else {
        scored.push_back({.code = code, .probability = score});
        knownOf.push_back(-1.0);
      }
    }
  }
  if (scored.empty()) return {{.code = "und", .probability = 1.0}};
  // Relative to the most written of the languages whose lexicons know the
  // most words: only differences count, and that language keeps its score.
  const double mostKnown = *std::max_element(knownOf.begin(), knownOf.end());
  double most = 0.0;
  double least = 0.0;
  bool first = true;
  for (std::size_t k = 0; k < scored.size(); ++k) {
    if (knownOf[k] != mostKnown || mostKnown < 0.0) continue;
    const double nats = std::log(writers(scored[k].code));
    most = first ? nats : std::max(most, nats);
    least = first ? nats : std::min(least, nats);
    first = false;
  }
  const double share = mostKnown == count ? 1.0 : PARTIAL_PRIOR_SHARE;
  for (std::size_t k = 0; k < scored.size(); ++k) {
    if (first) break;  // no lexicon knows a word more than the others: nothing to tip
    const double nats = std::log(writers(scored[k].code));
    if (knownOf[k] < 0.0) {
      // A language without a lexicon scores on CLD2's guess, which holds
      // CLD2's own priors: it is held back by the prior, as the least
      // written would be, but never put ahead of the leaders by it.
      scored[k].probability += share * PRIOR_PER_NAT * std::min(0.0, nats - most);
    } else {
      scored[k].probability += share * PRIOR_PER_NAT * ((knownOf[k] == mostKnown ? nats : least) - most);
    }
  }
  // CLD2's first guess, where its lexicon reads more of the words than the
  // leader's, is never given up to it: the leader won on the statistics
  // alone ("Demasiados niveis de enlaces simbólicos" is Galician, whose
  // analyser alone knows "niveis", though Spanish catalogues use the others
  // more). It goes just ahead.
  if (!guess.languages.empty()) {
    const auto leader = std::max_element(scored.begin(), scored.end(), [](const LanguageHypothesis& a,
                                                                           const LanguageHypothesis& b) {
      return a.probability < b.probability;
    });
    const auto top = static_cast<std::size_t>(leader - scored.begin());
    for (std::size_t k = 0; k < scored.size(); ++k) {
      if (k != top && scored[k].code == guess.languages.front().code && knownOf[top] >= 0.0 &&
          knownOf[k] > knownOf[top]) {
        scored[k].probability = scored[top].probability + CLD2_HOLD_LEAD;
      }
    }
  }
  // Among languages that still score the same (a language the table lacks
  // beside the least written), the more written comes first.
  std::stable_sort(scored.begin(), scored.end(), [](const LanguageHypothesis& a, const LanguageHypothesis& b) {
    if (a.probability != b.probability) return a.probability > b.probability;
    return writers(a.code) > writers(b.code);
  });
  const double best = scored.front().probability;
  std::erase_if(scored, [best](const LanguageHypothesis& h) { return h.probability < best - LISTED_GAP; });
  if (scored.size() > MAX_LISTED) scored.resize(MAX_LISTED);
  double total = 0.0;
  for (LanguageHypothesis& h : scored) total += h.probability = std::exp(CERTAINTY_PER_WORD * (h.probability - best));
  for (LanguageHypothesis& h : scored) h.probability /= total;
  return scored;
}

class ProductRecognizer : public LanguageRecognizer {
 public:
  ProductRecognizer(std::shared_ptr<const WordLexicons> lexicons, std::shared_ptr<const LanguageModel> model)
      : lexicons(std::move(lexicons)), fetched(true), model(std::move(model)), modelFetched(true) {}
  // The installed engine's lexicons, fetched at the first text that needs
  // them: a batch with a given source never loads them.
  ProductRecognizer() = default;

  void reset() override { hypotheses.clear(); }

  void processString(const std::string& input) override {
    // A NUL never reaches a pipeline, and CLD2 takes a text with one for
    // invalid: the text is recognised as if it were not there.
    std::string text = input;
    std::erase(text, '\0');
    if (text.size() > LONG_TEXT_BYTES) {
      hypotheses = cld2Hypotheses(summarise(text, 0));
      return;
    }
    if (!fetched) {
      lexicons = installedWordLexicons();
      fetched = true;
    }
    if (!lexicons || lexicons->languages().empty()) {
      hypotheses = cld2Hypotheses(summarise(text, 0));
      return;
    }
    const ProseText prose = proseText(text);
    const std::vector<std::u32string>& words = prose.words;
    // CLD2's plain answer counts only for a text of many words: a short one
    // costs one CLD2 call, not two.
    if (words.size() > SHORT_TEXT_WORDS) {
      const CLD2Summary plain = summarise(text, 0);
      if (plain.reliable && plain.topScore >= SURE_SCORE) {
        hypotheses = cld2Hypotheses(plain);
        return;
      }
    }
    // With default flags CLD2 gives up on most short texts.
    if (!modelFetched) {
      model = languageModelCache().current();
      modelFetched = true;
    }
    // The model also reads the placeholders (FICHEIRO, ARQUIVO) that the
    // lexicons are not asked about.
    std::vector<std::u32string> modelWords = model ? proseAndCapitalWords(text) : std::vector<std::u32string>{};
    // Names are no language's words: the lexicons are not asked about them,
    // and the model does not read a listed one (an unlisted one may be a
    // German noun, which the model knows better than any lexicon).
    const std::vector<Name> names = textNames(*lexicons, words);
    ProseText read;
    for (std::size_t w = 0; w < words.size(); ++w) {
      if (std::any_of(names.begin(), names.end(), [&](const Name& n) { return n.word == words[w]; })) continue;
      read.words.push_back(words[w]);
      read.compounds.push_back(prose.compounds[w]);
    }
    for (const Name& name : names) {
      if (name.listed) std::erase(modelWords, name.word);
    }
    // A text of names alone is any language's: the most written wins.
    const bool onlyNames = !words.empty() && read.words.empty();
    if (onlyNames) modelWords.clear();
    hypotheses = weigh(*lexicons, read, summarise(text, CLD2::kCLDFlagBestEffort), model.get(), modelWords,
                       onlyNames);
  }

  std::vector<LanguageHypothesis> languageHypotheses(int maximum) override {
    if (maximum <= 0) return {};
    std::vector<LanguageHypothesis> result = hypotheses;
    if (result.size() > static_cast<std::size_t>(maximum)) result.resize(static_cast<std::size_t>(maximum));
    return result;
  }

 private:
  std::shared_ptr<const WordLexicons> lexicons;
  bool fetched = false;
  std::shared_ptr<const LanguageModel> model;
  bool modelFetched = false;
  std::vector<LanguageHypothesis> hypotheses;  // most likely first
};

std::mutex factoryMutex;
LanguageRecognizerFactory installedFactory;  // guarded by factoryMutex

}  // namespace

double languageWriters(std::string_view code) { return writers(code); }

bool lexiconReadsAll(const WordLexicons& lexicons, std::string_view code, std::string_view text) {
  const std::vector<std::string>& codes = lexicons.languages();
  const auto found = std::find(codes.begin(), codes.end(), code);
  if (found == codes.end()) return false;
  const auto index = static_cast<std::size_t>(found - codes.begin());
  const ProseText prose = proseText(text);
  const std::vector<std::u32string>& words = prose.words;
  const std::vector<Name> names = textNames(lexicons, words);
  for (std::size_t w = 0; w < words.size(); ++w) {
    if (knowsWordAt(lexicons, index, prose, w)) continue;
    if (std::any_of(names.begin(), names.end(), [&](const Name& n) { return n.word == words[w]; })) continue;
    bool anyKnows = false;
    for (std::size_t i = 0; i < codes.size() && !anyKnows; ++i) anyKnows = knowsWordAt(lexicons, i, prose, w);
    if (anyKnows) return false;
  }
  return true;
}

std::unique_ptr<LanguageRecognizer> makeLanguageRecognizer() {
  LanguageRecognizerFactory factory;
  {
    std::lock_guard lock(factoryMutex);
    factory = installedFactory;
  }
  if (factory) return factory();
  return std::make_unique<ProductRecognizer>();
}

std::unique_ptr<LanguageRecognizer> makeLanguageRecognizer(std::shared_ptr<const WordLexicons> lexicons,
                                                           std::shared_ptr<const LanguageModel> model) {
  return std::make_unique<ProductRecognizer>(std::move(lexicons), std::move(model));
}

void installLanguageRecognizerFactory(LanguageRecognizerFactory factory) {
  std::lock_guard lock(factoryMutex);
  installedFactory = std::move(factory);
}

}  // namespace lumaglot
