#include "service/html_translation.h"

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "wire/unicode_text.h"

namespace lumaglot {
namespace {

bool holdsWords(const HTMLNode& node) {
  return node.kind == HTMLNode::Kind::text &&
         !trimUnicode(node.text, TrimSet::whitespaceAndNewlines).empty();
}

// The fragment with each text run that holds words replaced, in order.
std::string withRuns(const HTMLFragment& fragment, std::vector<std::string>::const_iterator& run) {
  std::string rebuilt;
  for (const HTMLNode& node : fragment.nodes) rebuilt += holdsWords(node) ? *run++ : node.bytes;
  return rebuilt;
}

// A text this side made for the engine (a fragment with its cut words
// joined, a text run): made well-formed, but should one not be, the engine
// gets no parse and reads it as it reads any text it is given bare.
ParsedHTML parsedOrNone(std::string_view text) {
  try {
    return std::make_shared<const HTMLFragment>(parseHTMLFragment(text));
  } catch (const HTMLFragmentError&) {
    return nullptr;
  }
}

}  // namespace

std::vector<ParsedHTML> parseHTMLTexts(const std::vector<std::string>& texts) {
  std::vector<ParsedHTML> fragments;
  fragments.reserve(texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    try {
      fragments.push_back(std::make_shared<const HTMLFragment>(parseHTMLFragment(texts[i])));
    } catch (const HTMLFragmentError& e) {
      throw std::invalid_argument("text " + std::to_string(i) + " is not a well-formed HTML fragment: " + e.what());
    }
  }
  return fragments;
}

std::vector<std::string> plainTextsOf(const std::vector<ParsedHTML>& fragments) {
  std::vector<std::string> texts;
  texts.reserve(fragments.size());
  for (const ParsedHTML& fragment : fragments) texts.push_back(htmlPlainText(*fragment));
  return texts;
}

asio::awaitable<GroupTranslation> translateHTMLGroup(std::string source, std::string target,
                                                     std::string strategyName, std::vector<std::string> texts,
                                                     std::vector<ParsedHTML> fragments) {
  std::vector<CutHTMLFragment> cut;
  cut.reserve(fragments.size());
  // What the engine gets of each fragment: the fragment and its parse, or
  // the text with its cut words joined, which is parsed here once.
  std::vector<ParsedHTML> sent = fragments;
  for (std::size_t k = 0; k < fragments.size(); ++k) {
    cut.push_back(cutWordsJoined(*fragments[k]));
    if (cut.back().words.empty()) continue;
    texts[k] = cut.back().text;
    sent[k] = parsedOrNone(texts[k]);
  }
  GroupTranslation whole =
      co_await translateGroup(source, target, strategyName, std::move(texts), TextFormat::html, std::move(sent));
  std::vector<std::size_t> mangled;
  std::vector<std::string> runs;
  std::vector<ParsedHTML> parsedRuns;
  for (std::size_t k = 0; k < fragments.size(); ++k) {
    const HTMLFragment& fragment = *fragments[k];
    std::string& translation = whole.translations[k];
    if (!cut[k].words.empty()) translation = cutWordsRestored(cut[k], translation);
    // Most translations hold their tags as they come: mending parses them again.
    if (holdsSameTags(fragment, translation)) continue;
    translation = withLostElementsRestored(fragment, translation);
    if (holdsSameTags(fragment, translation)) continue;
    mangled.push_back(k);
    for (const HTMLNode& node : fragment.nodes) {
      if (!holdsWords(node)) continue;
      runs.push_back(node.bytes);
      parsedRuns.push_back(parsedOrNone(node.bytes));
    }
  }
  if (mangled.empty()) co_return whole;
  std::vector<std::string> translatedRuns;
  if (!runs.empty()) {
    GroupTranslation pieces = co_await translateGroup(std::move(source), std::move(target), std::move(strategyName),
                                                      std::move(runs), TextFormat::html, std::move(parsedRuns));
    translatedRuns = std::move(pieces.translations);
  }
  auto run = std::as_const(translatedRuns).begin();
  for (const std::size_t k : mangled) whole.translations[k] = withRuns(*fragments[k], run);
  co_return whole;
}

}  // namespace lumaglot
