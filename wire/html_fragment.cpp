#include "wire/html_fragment.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>

#include "wire/unicode_text.h"

namespace lumaglot {
namespace {

struct NamedReference {
  std::string_view name;
  std::uint32_t codePoint;
};

// The HTML 4 references and &apos;, sorted by name (byte order) for binary search.
constexpr NamedReference NAMED_REFERENCES[] = {
    {"AElig", 0xC6}, {"Aacute", 0xC1}, {"Acirc", 0xC2}, {"Agrave", 0xC0}, {"Alpha", 0x391}, {"Aring", 0xC5},
    {"Atilde", 0xC3}, {"Auml", 0xC4}, {"Beta", 0x392}, {"Ccedil", 0xC7}, {"Chi", 0x3A7}, {"Dagger", 0x2021},
    {"Delta", 0x394}, {"ETH", 0xD0}, {"Eacute", 0xC9}, {"Ecirc", 0xCA}, {"Egrave", 0xC8}, {"Epsilon", 0x395},
    {"Eta", 0x397}, {"Euml", 0xCB}, {"Gamma", 0x393}, {"Iacute", 0xCD}, {"Icirc", 0xCE}, {"Igrave", 0xCC},
    {"Iota", 0x399}, {"Iuml", 0xCF}, {"Kappa", 0x39A}, {"Lambda", 0x39B}, {"Mu", 0x39C}, {"Ntilde", 0xD1},
    {"Nu", 0x39D}, {"OElig", 0x152}, {"Oacute", 0xD3}, {"Ocirc", 0xD4}, {"Ograve", 0xD2}, {"Omega", 0x3A9},
    {"Omicron", 0x39F}, {"Oslash", 0xD8}, {"Otilde", 0xD5}, {"Ouml", 0xD6}, {"Phi", 0x3A6}, {"Pi", 0x3A0},
    {"Prime", 0x2033}, {"Psi", 0x3A8}, {"Rho", 0x3A1}, {"Scaron", 0x160}, {"Sigma", 0x3A3}, {"THORN", 0xDE},
    {"Tau", 0x3A4}, {"Theta", 0x398}, {"Uacute", 0xDA}, {"Ucirc", 0xDB}, {"Ugrave", 0xD9}, {"Upsilon", 0x3A5},
    {"Uuml", 0xDC}, {"Xi", 0x39E}, {"Yacute", 0xDD}, {"Yuml", 0x178}, {"Zeta", 0x396}, {"aacute", 0xE1},
    {"acirc", 0xE2}, {"acute", 0xB4}, {"aelig", 0xE6}, {"agrave", 0xE0}, {"alefsym", 0x2135}, {"alpha", 0x3B1},
    {"amp", 0x26}, {"and", 0x2227}, {"ang", 0x2220}, {"apos", 0x27}, {"aring", 0xE5}, {"asymp", 0x2248},
    {"atilde", 0xE3}, {"auml", 0xE4}, {"bdquo", 0x201E}, {"beta", 0x3B2}, {"brvbar", 0xA6}, {"bull", 0x2022},
    {"cap", 0x2229}, {"ccedil", 0xE7}, {"cedil", 0xB8}, {"cent", 0xA2}, {"chi", 0x3C7}, {"circ", 0x2C6},
    {"clubs", 0x2663}, {"cong", 0x2245}, {"copy", 0xA9}, {"crarr", 0x21B5}, {"cup", 0x222A}, {"curren", 0xA4},
    {"dArr", 0x21D3}, {"dagger", 0x2020}, {"darr", 0x2193}, {"deg", 0xB0}, {"delta", 0x3B4}, {"diams", 0x2666},
    {"divide", 0xF7}, {"eacute", 0xE9}, {"ecirc", 0xEA}, {"egrave", 0xE8}, {"empty", 0x2205}, {"emsp", 0x2003},
    {"ensp", 0x2002}, {"epsilon", 0x3B5}, {"equiv", 0x2261}, {"eta", 0x3B7}, {"eth", 0xF0}, {"euml", 0xEB},
    {"euro", 0x20AC}, {"exist", 0x2203}, {"fnof", 0x192}, {"forall", 0x2200}, {"frac12", 0xBD},
    {"frac14", 0xBC}, {"frac34", 0xBE}, {"frasl", 0x2044}, {"gamma", 0x3B3}, {"ge", 0x2265}, {"gt", 0x3E},
    {"hArr", 0x21D4}, {"harr", 0x2194}, {"hearts", 0x2665}, {"hellip", 0x2026}, {"iacute", 0xED},
    {"icirc", 0xEE}, {"iexcl", 0xA1}, {"igrave", 0xEC}, {"image", 0x2111}, {"infin", 0x221E}, {"int", 0x222B},
    {"iota", 0x3B9}, {"iquest", 0xBF}, {"isin", 0x2208}, {"iuml", 0xEF}, {"kappa", 0x3BA}, {"lArr", 0x21D0},
    {"lambda", 0x3BB}, {"lang", 0x2329}, {"laquo", 0xAB}, {"larr", 0x2190}, {"lceil", 0x2308},
    {"ldquo", 0x201C}, {"le", 0x2264}, {"lfloor", 0x230A}, {"lowast", 0x2217}, {"loz", 0x25CA},
    {"lrm", 0x200E}, {"lsaquo", 0x2039}, {"lsquo", 0x2018}, {"lt", 0x3C}, {"macr", 0xAF}, {"mdash", 0x2014},
    {"micro", 0xB5}, {"middot", 0xB7}, {"minus", 0x2212}, {"mu", 0x3BC}, {"nabla", 0x2207}, {"nbsp", 0xA0},
    {"ndash", 0x2013}, {"ne", 0x2260}, {"ni", 0x220B}, {"not", 0xAC}, {"notin", 0x2209}, {"nsub", 0x2284},
    {"ntilde", 0xF1}, {"nu", 0x3BD}, {"oacute", 0xF3}, {"ocirc", 0xF4}, {"oelig", 0x153}, {"ograve", 0xF2},
    {"oline", 0x203E}, {"omega", 0x3C9}, {"omicron", 0x3BF}, {"oplus", 0x2295}, {"or", 0x2228}, {"ordf", 0xAA},
    {"ordm", 0xBA}, {"oslash", 0xF8}, {"otilde", 0xF5}, {"otimes", 0x2297}, {"ouml", 0xF6}, {"para", 0xB6},
    {"part", 0x2202}, {"permil", 0x2030}, {"perp", 0x22A5}, {"phi", 0x3C6}, {"pi", 0x3C0}, {"piv", 0x3D6},
    {"plusmn", 0xB1}, {"pound", 0xA3}, {"prime", 0x2032}, {"prod", 0x220F}, {"prop", 0x221D}, {"psi", 0x3C8},
    {"quot", 0x22}, {"rArr", 0x21D2}, {"radic", 0x221A}, {"rang", 0x232A}, {"raquo", 0xBB}, {"rarr", 0x2192},
    {"rceil", 0x2309}, {"rdquo", 0x201D}, {"real", 0x211C}, {"reg", 0xAE}, {"rfloor", 0x230B}, {"rho", 0x3C1},
    {"rlm", 0x200F}, {"rsaquo", 0x203A}, {"rsquo", 0x2019}, {"sbquo", 0x201A}, {"scaron", 0x161},
    {"sdot", 0x22C5}, {"sect", 0xA7}, {"shy", 0xAD}, {"sigma", 0x3C3}, {"sigmaf", 0x3C2}, {"sim", 0x223C},
    {"spades", 0x2660}, {"sub", 0x2282}, {"sube", 0x2286}, {"sum", 0x2211}, {"sup", 0x2283}, {"sup1", 0xB9},
    {"sup2", 0xB2}, {"sup3", 0xB3}, {"supe", 0x2287}, {"szlig", 0xDF}, {"tau", 0x3C4}, {"there4", 0x2234},
    {"theta", 0x3B8}, {"thetasym", 0x3D1}, {"thinsp", 0x2009}, {"thorn", 0xFE}, {"tilde", 0x2DC},
    {"times", 0xD7}, {"trade", 0x2122}, {"uArr", 0x21D1}, {"uacute", 0xFA}, {"uarr", 0x2191}, {"ucirc", 0xFB},
    {"ugrave", 0xF9}, {"uml", 0xA8}, {"upsih", 0x3D2}, {"upsilon", 0x3C5}, {"uuml", 0xFC}, {"weierp", 0x2118},
    {"xi", 0x3BE}, {"yacute", 0xFD}, {"yen", 0xA5}, {"yuml", 0xFF}, {"zeta", 0x3B6}, {"zwj", 0x200D},
    {"zwnj", 0x200C},
};

// Elements without an end tag.
constexpr std::array<std::string_view, 13> VOID_ELEMENTS{
    "area", "base", "br", "col", "embed", "hr", "img", "input", "link", "meta", "source", "track", "wbr"};

// Elements that end a sentence: the engine must not move a word across them.
constexpr std::array<std::string_view, 41> BLOCK_ELEMENTS{
    "address", "article", "aside",  "blockquote", "br",      "caption", "dd",     "details", "dialog",
    "div",     "dl",      "dt",     "fieldset",   "figcaption", "figure", "footer", "form",  "h1",
    "h2",      "h3",      "h4",     "h5",         "h6",      "header",  "hr",     "li",      "main",
    "nav",     "ol",      "p",      "pre",        "section", "summary", "table",  "tbody",   "td",
    "tfoot",   "th",      "thead",  "tr",         "ul"};

template <std::size_t N>
bool isOneOf(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

bool isASCIILetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isASCIIDigit(char c) { return c >= '0' && c <= '9'; }
bool isNameCharacter(char c) {
  return isASCIILetter(c) || isASCIIDigit(c) || c == '-' || c == '_' || c == ':' || c == '.';
}
bool isTagSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

char lowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

void appendUTF8(std::string& out, std::uint32_t cp) {
  if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The reference that starts at text[at] ('&'): its length and character, or
// 0 when it is not one (the '&' is then a literal).
std::size_t readReference(std::string_view text, std::size_t at, std::uint32_t& cp) {
  const std::size_t semicolon = text.find(';', at + 1);
  // Names are at most 8 bytes; a long number still decodes (to U+FFFD).
  if (semicolon == std::string_view::npos || semicolon - at > 32) return 0;
  const std::string_view body = text.substr(at + 1, semicolon - at - 1);
  if (body.empty()) return 0;
  if (body[0] == '#') {
    const bool hex = body.size() > 1 && (body[1] == 'x' || body[1] == 'X');
    const std::string_view digits = body.substr(hex ? 2 : 1);
    if (digits.empty()) return 0;
    std::uint32_t value = 0;
    for (const char c : digits) {
      std::uint32_t digit = 0;
      if (isASCIIDigit(c)) {
        digit = static_cast<std::uint32_t>(c - '0');
      } else if (hex && lowerASCII(c) >= 'a' && lowerASCII(c) <= 'f') {
        digit = static_cast<std::uint32_t>(lowerASCII(c) - 'a' + 10);
      } else {
        return 0;
      }
      value = value * (hex ? 16 : 10) + digit;
      if (value > 0x10FFFF) value = 0x110000;  // stays out of range, no overflow
    }
    cp = value;
    return semicolon - at + 1;
  }
  const auto* found = std::lower_bound(std::begin(NAMED_REFERENCES), std::end(NAMED_REFERENCES), body,
                                       [](const NamedReference& entry, std::string_view name) {
                                         return entry.name < name;
                                       });
  if (found == std::end(NAMED_REFERENCES) || found->name != body) return 0;
  cp = found->codePoint;
  return semicolon - at + 1;
}

std::string decodeReferences(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    std::uint32_t cp = 0;
    const std::size_t length = text[i] == '&' ? readReference(text, i, cp) : 0;
    if (length == 0) {
      out += text[i++];
    } else {
      appendUTF8(out, cp);
      i += length;
    }
  }
  return out;
}

[[noreturn]] void fault(const std::string& what, std::size_t offset) {
  throw HTMLFragmentError(what + " at byte " + std::to_string(offset));
}

// A quoted name for messages: the tag's bytes up to 40 of them.
std::string shown(std::string_view bytes) {
  if (bytes.size() <= 40) return std::string(bytes);
  std::size_t cut = 40;
  while (cut > 0 && (static_cast<unsigned char>(bytes[cut]) & 0xC0) == 0x80) --cut;
  return std::string(bytes.substr(0, cut)) + "…";
}

// The end of the comment that starts at fragment[at] ("<!--").
std::size_t commentEnd(std::string_view fragment, std::size_t at) {
  const std::size_t close = fragment.find("-->", at + 4);
  if (close == std::string_view::npos) fault("unterminated comment", at);
  return close + 3;
}

// The end of the start tag that starts at fragment[at]; selfClosed when it
// ends in "/>". Attribute values may hold '>' inside quotes.
std::size_t startTagEnd(std::string_view fragment, std::size_t at, bool& selfClosed) {
  std::size_t i = at + 1;
  while (i < fragment.size() && isNameCharacter(fragment[i])) ++i;
  while (i < fragment.size()) {
    const char c = fragment[i];
    if (c == '>') {
      selfClosed = fragment[i - 1] == '/';
      return i + 1;
    }
    if (c == '"' || c == '\'') {
      const std::size_t close = fragment.find(c, i + 1);
      if (close == std::string_view::npos) fault("unterminated attribute value in tag " + shown(fragment.substr(at)), at);
      i = close + 1;
      continue;
    }
    if (c == '<') break;  // "<b <i>": the first tag never ended
    ++i;
  }
  fault("unterminated tag " + shown(fragment.substr(at, i - at)), at);
}

std::size_t endTagEnd(std::string_view fragment, std::size_t at, std::size_t nameEnd) {
  std::size_t i = nameEnd;
  while (i < fragment.size() && isTagSpace(fragment[i])) ++i;
  if (i < fragment.size() && fragment[i] == '>') return i + 1;
  fault("unterminated end tag " + shown(fragment.substr(at, i - at)), at);
}

std::string lowerName(std::string_view fragment, std::size_t begin, std::size_t end) {
  std::string name;
  for (std::size_t i = begin; i < end; ++i) name += lowerASCII(fragment[i]);
  return name;
}

void addText(HTMLFragment& out, std::string_view fragment, std::size_t begin, std::size_t end) {
  if (begin == end) return;
  const std::string_view bytes = fragment.substr(begin, end - begin);
  out.nodes.push_back({.kind = HTMLNode::Kind::text,
                       .bytes = std::string(bytes),
                       .text = decodeReferences(bytes),
                       .name = {},
                       .block = false,
                       .offset = begin,
                       .partner = 0});
}

constexpr std::size_t NONE = static_cast<std::size_t>(-1);

// Per node: the index of the start tag of the element it is in, NONE at the
// top. An end tag's is its element's parent, as its start tag's.
std::vector<std::size_t> parentsOf(const HTMLFragment& fragment) {
  std::vector<std::size_t> parents(fragment.nodes.size(), NONE);
  std::vector<std::size_t> open;
  for (std::size_t i = 0; i < fragment.nodes.size(); ++i) {
    const HTMLNode::Kind kind = fragment.nodes[i].kind;
    if (kind == HTMLNode::Kind::endTag && !open.empty()) open.pop_back();
    parents[i] = open.empty() ? NONE : open.back();
    if (kind == HTMLNode::Kind::startTag) open.push_back(i);
  }
  return parents;
}

// Tags are never empty, so the top cannot be taken for a parent.
std::string_view parentBytes(const HTMLFragment& fragment, std::size_t parent) {
  return parent == NONE ? std::string_view() : std::string_view(fragment.nodes[parent].bytes);
}

constexpr std::string_view CUT_NAME = "lumaglot-cut-";

// The length of the blank at text[at]: white space or a no-break space,
// which the engine reads as a word's end; 0 for anything else.
std::size_t blankAt(std::string_view text, std::size_t at) {
  const char c = text[at];
  if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f') return 1;
  return text.substr(at, 2) == "\xC2\xA0" ? 2 : 0;
}

std::size_t afterLastBlank(std::string_view text) {
  std::size_t cut = 0;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t blank = blankAt(text, i);
    i += blank == 0 ? 1 : blank;
    if (blank != 0) cut = i;
  }
  return cut;
}

std::size_t firstBlank(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (blankAt(text, i) != 0) return i;
  }
  return text.size();
}

// A letter or digit of any script (ICU's alphanumerics).
bool isLetterOrDigit(std::string_view text, std::size_t& at) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  auto i = static_cast<std::int32_t>(at);
  UChar32 c = 0;
  U8_NEXT(bytes, i, static_cast<std::int32_t>(text.size()), c);
  at = static_cast<std::size_t>(i);
  return c >= 0 && u_isalnum(c);
}

// One piece of a run of non-blanks: a tag, or the part [begin, end) of a
// text node's characters.
struct RunPart {
  std::size_t node = 0;
  std::size_t begin = 0;
  std::size_t end = 0;
};

struct CutRegion {
  std::vector<RunPart> parts;  // from its first text to its last, and the tags that close inside it
};

// The region of a run of non-blanks that a cut word takes, if the run holds
// a cut and its tags close inside the run. place[node] is the node's index in
// the run (NONE for nodes outside it).
std::optional<CutRegion> cutRegionOf(const HTMLFragment& fragment, const std::vector<RunPart>& run,
                                     const std::vector<std::size_t>& place) {
  const std::vector<HTMLNode>& nodes = fragment.nodes;
  const auto isText = [&](const RunPart& part) { return nodes[part.node].kind == HTMLNode::Kind::text; };
  // Most runs are one piece of text: no tag cuts them (and no letter needs looking up).
  if (std::count_if(run.begin(), run.end(), isText) < 2) return std::nullopt;
  std::size_t firstWord = NONE;
  std::size_t lastWord = NONE;
  for (std::size_t k = 0; k < run.size(); ++k) {
    if (!isText(run[k])) continue;
    const std::string_view text(nodes[run[k].node].text);
    if (!containsLetterOrDigit(text.substr(run[k].begin, run[k].end - run[k].begin))) continue;
    if (firstWord == NONE) firstWord = k;
    lastWord = k;
  }
  if (firstWord == NONE || firstWord == lastWord) return std::nullopt;  // no tag between two words
  std::size_t first = 0;
  while (!isText(run[first])) ++first;
  std::size_t last = run.size() - 1;
  while (!isText(run[last])) --last;
  // Widen to the partners of the tags inside, until every element closes
  // inside; each part is looked at once.
  std::vector<std::size_t> todo;
  for (std::size_t k = first; k <= last; ++k) todo.push_back(k);
  while (!todo.empty()) {
    const HTMLNode& node = nodes[run[todo.back()].node];
    todo.pop_back();
    if (node.kind != HTMLNode::Kind::startTag && node.kind != HTMLNode::Kind::endTag) continue;
    const std::size_t at = place[node.partner];
    if (at == NONE) return std::nullopt;
    for (; at < first; todo.push_back(--first)) {}
    for (; at > last; todo.push_back(++last)) {}
  }
  return CutRegion{.parts = std::vector<RunPart>(run.begin() + static_cast<std::ptrdiff_t>(first),
                                                 run.begin() + static_cast<std::ptrdiff_t>(last) + 1)};
}

// Runs of non-blanks go across inline tags; blanks, block tags and comments end them.
std::vector<CutRegion> cutRegionsOf(const HTMLFragment& fragment) {
  std::vector<CutRegion> regions;
  std::vector<RunPart> run;
  std::vector<std::size_t> place(fragment.nodes.size(), NONE);
  const auto endRun = [&] {
    if (std::optional<CutRegion> region = cutRegionOf(fragment, run, place)) regions.push_back(std::move(*region));
    for (const RunPart& part : run) place[part.node] = NONE;
    run.clear();
  };
  for (std::size_t i = 0; i < fragment.nodes.size(); ++i) {
    const HTMLNode& node = fragment.nodes[i];
    if (node.kind != HTMLNode::Kind::text) {
      if (node.block || node.name.empty()) {
        endRun();
      } else {
        place[i] = run.size();
        run.push_back({.node = i, .begin = 0, .end = 0});
      }
      continue;
    }
    const std::string& text = node.text;
    for (std::size_t at = 0; at < text.size();) {
      if (const std::size_t blank = blankAt(text, at); blank != 0) {
        endRun();
        at += blank;
        continue;
      }
      const std::size_t begin = at;
      while (at < text.size() && blankAt(text, at) == 0) ++at;
      run.push_back({.node = i, .begin = begin, .end = at});
    }
  }
  endRun();
  return regions;
}

// The fragment with each region replaced by its made-up element around its
// text, tags left out.
std::string joinedText(const HTMLFragment& fragment, const std::vector<CutRegion>& regions,
                       const std::vector<CutHTMLFragment::CutWord>& words) {
  const std::vector<HTMLNode>& nodes = fragment.nodes;
  std::string text;
  std::size_t next = 0;  // the next region
  std::size_t node = 0;
  std::size_t at = 0;  // in the text node
  while (node < nodes.size()) {
    const RunPart* start = next < regions.size() ? &regions[next].parts.front() : nullptr;
    const bool startsHere = start != nullptr && start->node == node;
    if (nodes[node].kind == HTMLNode::Kind::text) {
      const std::string& characters = nodes[node].text;
      const std::size_t until = startsHere ? start->begin : characters.size();
      text += escapeHTMLText(std::string_view(characters).substr(at, until - at));
      if (!startsHere) {
        ++node;
        at = 0;
        continue;
      }
    } else if (!startsHere) {
      text += nodes[node].bytes;
      ++node;
      continue;
    }
    const CutHTMLFragment::CutWord& word = words[next];
    std::string joined;
    for (const CutHTMLFragment::Part& part : word.parts) {
      if (!part.tag) joined += part.bytes;
    }
    text += "<" + word.name + ">" + escapeHTMLText(joined) + "</" + word.name + ">";
    const RunPart& end = regions[next].parts.back();
    ++next;
    if (nodes[end.node].kind == HTMLNode::Kind::text) {
      node = end.node;
      at = end.end;
    } else {
      node = end.node + 1;
      at = 0;
    }
  }
  return text;
}

// Runs of letters and digits and runs of other characters: [begin, end) and which.
struct CharacterRun {
  std::size_t begin = 0;
  std::size_t end = 0;
  bool word = false;
};

std::vector<CharacterRun> characterRunsOf(std::string_view text) {
  std::vector<CharacterRun> runs;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t begin = i;
    const bool word = isLetterOrDigit(text, i);
    if (!runs.empty() && runs.back().word == word) {
      runs.back().end = i;
    } else {
      runs.push_back({.begin = begin, .end = i, .word = word});
    }
  }
  return runs;
}

// Where the source word's tags go in its translation, as offsets into it:
// the same places when the word came back as it went, the same runs when the
// runs match one for one (other characters equal), all at the end otherwise.
std::vector<std::size_t> cutsInTranslation(std::string_view source, std::string_view translation,
                                           const std::vector<std::size_t>& cuts) {
  if (source == translation) return cuts;
  const std::vector<CharacterRun> from = characterRunsOf(source);
  const std::vector<CharacterRun> to = characterRunsOf(translation);
  bool alike = from.size() == to.size();
  for (std::size_t r = 0; alike && r < from.size(); ++r) {
    alike = from[r].word == to[r].word &&
            (from[r].word || source.substr(from[r].begin, from[r].end - from[r].begin) ==
                                 translation.substr(to[r].begin, to[r].end - to[r].begin));
  }
  std::vector<std::size_t> mapped;
  for (const std::size_t cut : cuts) {
    if (!alike) {
      mapped.push_back(translation.size());
      continue;
    }
    std::size_t r = 0;
    while (r + 1 < from.size() && from[r].end <= cut) ++r;
    const std::size_t into = cut - from[r].begin;
    const bool same = source.substr(from[r].begin, from[r].end - from[r].begin) ==
                      translation.substr(to[r].begin, to[r].end - to[r].begin);
    mapped.push_back(into == 0 ? to[r].begin : same ? to[r].begin + into : to[r].end);
  }
  return mapped;
}

// The cut word's tags with its translation shared out between them.
std::string wordWithItsTags(const CutHTMLFragment::CutWord& word, std::string_view translation) {
  std::string source;
  std::vector<std::size_t> cuts;  // where each text part after the first begins
  bool first = true;
  for (const CutHTMLFragment::Part& part : word.parts) {
    if (part.tag) continue;
    if (!first) cuts.push_back(source.size());
    first = false;
    source += part.bytes;
  }
  const std::vector<std::size_t> mapped = cutsInTranslation(source, translation, cuts);
  std::string rebuilt;
  std::size_t text = 0;  // the text parts seen
  for (const CutHTMLFragment::Part& part : word.parts) {
    if (part.tag) {
      rebuilt += part.bytes;
      continue;
    }
    const std::size_t begin = text == 0 ? 0 : mapped[text - 1];
    const std::size_t end = text < mapped.size() ? mapped[text] : translation.size();
    rebuilt += escapeHTMLText(translation.substr(begin, end - begin));
    ++text;
  }
  return rebuilt;
}

// Per input node: the output node holding the same tag, NONE for a text or a
// tag the output lost. Tags of the same bytes are matched in order. Nothing
// when the output holds a tag more than the input.
std::optional<std::vector<std::size_t>> outputTagsOf(const HTMLFragment& input, const HTMLFragment& output) {
  std::map<std::string_view, std::vector<std::size_t>> found;
  for (std::size_t i = 0; i < output.nodes.size(); ++i) {
    if (output.nodes[i].kind != HTMLNode::Kind::text) found[output.nodes[i].bytes].push_back(i);
  }
  std::map<std::string_view, std::size_t> used;
  std::vector<std::size_t> matched(input.nodes.size(), NONE);
  for (std::size_t i = 0; i < input.nodes.size(); ++i) {
    if (input.nodes[i].kind == HTMLNode::Kind::text) continue;
    const auto list = found.find(input.nodes[i].bytes);
    std::size_t& next = used[input.nodes[i].bytes];
    if (list != found.end() && next < list->second.size()) matched[i] = list->second[next++];
  }
  for (const auto& [bytes, list] : found) {
    if (used[bytes] != list.size()) return std::nullopt;
  }
  return matched;
}

// Tags to add before output nodes (at the index of the node's count: at the
// end, before the trailing blanks) and output nodes to leave out.
class TagMoves {
 public:
  explicit TagMoves(std::size_t nodes) : before(nodes + 1), dropped(nodes, false) {}
  std::size_t endIndex() const { return before.size() - 1; }
  void insert(std::size_t node, std::string_view bytes) { before[node] += bytes; }
  void move(std::size_t from, std::size_t to, std::string_view bytes) {
    dropped[from] = true;
    before[to] += bytes;
  }
  std::string applied(const HTMLFragment& output) const {
    std::string out;
    const std::size_t count = output.nodes.size();
    for (std::size_t i = 0; i < count; ++i) {
      out += before[i];
      const HTMLNode& node = output.nodes[i];
      if (i + 1 == count && node.kind == HTMLNode::Kind::text && !before[count].empty()) {
        const std::string& text = node.bytes;
        std::size_t trailing = text.size();
        while (trailing > 0 && blankAt(text, trailing - 1) == 1) --trailing;
        out += text.substr(0, trailing) + before[count] + text.substr(trailing);
        return out;
      }
      if (!dropped[i]) out += node.bytes;
    }
    return out + before[count];
  }

 private:
  std::vector<std::string> before;
  std::vector<bool> dropped;
};

// The elements the output lost, whole and empty, before the next input tag
// it holds. False when a loss is not of whole elements (a start tag without
// its end, a void element, an element whose inner element stayed).
bool insertLostElements(const HTMLFragment& input, const std::vector<std::size_t>& matched, TagMoves& moves) {
  const std::vector<HTMLNode>& nodes = input.nodes;
  const auto lost = [&](std::size_t i) { return nodes[i].kind != HTMLNode::Kind::text && matched[i] == NONE; };
  std::vector<std::size_t> nextKept(nodes.size() + 1, moves.endIndex());  // the output node of the next tag kept
  for (std::size_t i = nodes.size(); i-- > 0;) {
    nextKept[i] = nodes[i].kind != HTMLNode::Kind::text && !lost(i) ? matched[i] : nextKept[i + 1];
  }
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (!lost(i)) continue;
    if (nodes[i].kind != HTMLNode::Kind::startTag) return false;
    const std::size_t end = nodes[i].partner;
    std::string element;
    for (std::size_t k = i; k <= end; ++k) {
      if (nodes[k].kind == HTMLNode::Kind::text) continue;
      if (!lost(k)) return false;
      element += nodes[k].bytes;
    }
    moves.insert(nextKept[end + 1], element);
    i = end;
  }
  return true;
}

bool onlyBlanks(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t blank = blankAt(text, i);
    if (blank == 0) return false;
    i += blank;
  }
  return true;
}

// A void element or comment that came out just outside the element it was
// in, with only blanks and tags between (the rebuilder closes an element
// right after its last word): back just inside it.
void putVoidsBackInside(const HTMLFragment& input, const HTMLFragment& output, const std::vector<std::size_t>& matched,
                        TagMoves& moves) {
  const std::vector<std::size_t> inputParents = parentsOf(input);
  const std::vector<std::size_t> outputParents = parentsOf(output);
  const std::vector<HTMLNode>& nodes = output.nodes;
  const auto passable = [&](std::size_t k, HTMLNode::Kind tags) {
    return nodes[k].kind == HTMLNode::Kind::text ? onlyBlanks(nodes[k].text)
                                                 : nodes[k].kind == HTMLNode::Kind::voidTag || nodes[k].kind == tags;
  };
  // Per node: the first node from it on that a void element cannot pass on
  // its way to a start tag, and the last up to it on its way back to an end tag.
  std::vector<std::size_t> nextStop(nodes.size() + 1, nodes.size());
  for (std::size_t k = nodes.size(); k-- > 0;) {
    nextStop[k] = passable(k, HTMLNode::Kind::startTag) ? nextStop[k + 1] : k;
  }
  std::vector<std::size_t> lastStop(nodes.size(), NONE);
  for (std::size_t k = 0; k < nodes.size(); ++k) {
    lastStop[k] = passable(k, HTMLNode::Kind::endTag) ? (k == 0 ? NONE : lastStop[k - 1]) : k;
  }
  // Only passable nodes strictly between from and to.
  const auto toStart = [&](std::size_t from, std::size_t to) { return nextStop[from + 1] >= to; };
  const auto backToEnd = [&](std::size_t from, std::size_t to) {
    return lastStop[to - 1] == NONE || lastStop[to - 1] <= from;
  };
  for (std::size_t i = 0; i < input.nodes.size(); ++i) {
    if (input.nodes[i].kind != HTMLNode::Kind::voidTag || matched[i] == NONE) continue;
    const std::size_t parent = inputParents[i];
    if (parent == NONE || matched[parent] == NONE || matched[input.nodes[parent].partner] == NONE) continue;
    const std::size_t at = matched[i];
    const std::size_t start = matched[parent];
    const std::size_t end = matched[input.nodes[parent].partner];
    if (outputParents[at] == start) continue;
    if (at < start && toStart(at, start)) {
      moves.move(at, start + 1, output.nodes[at].bytes);
    } else if (at > end && backToEnd(end, at)) {
      moves.move(at, end, output.nodes[at].bytes);
    }
  }
}

}  // namespace

HTMLFragment parseHTMLFragment(std::string_view fragment) {
  HTMLFragment out;
  // At most a text before each tag, and one after the last.
  out.nodes.reserve(2 * static_cast<std::size_t>(std::count(fragment.begin(), fragment.end(), '<')) + 1);
  std::vector<std::size_t> open;  // indices of start tags not yet closed
  std::size_t textBegin = 0;
  std::size_t i = 0;
  while (i < fragment.size()) {
    const std::size_t at = fragment.find('<', i);
    if (at == std::string_view::npos) break;
    addText(out, fragment, textBegin, at);
    HTMLNode node;
    node.offset = at;
    std::size_t end = 0;
    if (fragment.substr(at, 4) == "<!--") {
      end = commentEnd(fragment, at);
      node.kind = HTMLNode::Kind::voidTag;
    } else if (at + 1 < fragment.size() && fragment[at + 1] == '/' && at + 2 < fragment.size() &&
               isASCIILetter(fragment[at + 2])) {
      std::size_t nameEnd = at + 2;
      while (nameEnd < fragment.size() && isNameCharacter(fragment[nameEnd])) ++nameEnd;
      end = endTagEnd(fragment, at, nameEnd);
      node.kind = HTMLNode::Kind::endTag;
      node.name = lowerName(fragment, at + 2, nameEnd);
    } else if (at + 1 < fragment.size() && isASCIILetter(fragment[at + 1])) {
      std::size_t nameEnd = at + 1;
      while (nameEnd < fragment.size() && isNameCharacter(fragment[nameEnd])) ++nameEnd;
      bool selfClosed = false;
      end = startTagEnd(fragment, at, selfClosed);
      node.name = lowerName(fragment, at + 1, nameEnd);
      node.kind = selfClosed || isOneOf(VOID_ELEMENTS, node.name) ? HTMLNode::Kind::voidTag
                                                                  : HTMLNode::Kind::startTag;
    } else {
      fault("a '<' that starts no tag (write &lt; for the character)", at);
    }
    node.bytes = std::string(fragment.substr(at, end - at));
    node.block = isOneOf(BLOCK_ELEMENTS, node.name);
    const std::size_t index = out.nodes.size();
    if (node.kind == HTMLNode::Kind::startTag) open.push_back(index);
    if (node.kind == HTMLNode::Kind::endTag) {
      if (open.empty() || out.nodes[open.back()].name != node.name) {
        const bool anyOpen = std::any_of(open.begin(), open.end(),
                                         [&](std::size_t s) { return out.nodes[s].name == node.name; });
        if (!anyOpen) fault("end tag " + shown(node.bytes) + " has no start tag", at);
        const HTMLNode& inner = out.nodes[open.back()];
        fault("end tag " + shown(node.bytes) + " closes " + shown(inner.bytes) + " (at byte " +
                  std::to_string(inner.offset) + ") before its own end",
              at);
      }
      node.partner = open.back();
      out.nodes[open.back()].partner = index;
      open.pop_back();
    }
    out.nodes.push_back(std::move(node));
    i = end;
    textBegin = end;
  }
  addText(out, fragment, textBegin, fragment.size());
  if (!open.empty()) {
    const HTMLNode& unclosed = out.nodes[open.back()];
    fault("element " + shown(unclosed.bytes) + " is never closed", unclosed.offset);
  }
  return out;
}

std::size_t markupBytesOf(const HTMLFragment& fragment) {
  std::size_t bytes = 0;
  for (const HTMLNode& node : fragment.nodes) {
    if (node.kind != HTMLNode::Kind::text) bytes += node.bytes.size();
  }
  return bytes;
}

std::string htmlPlainText(const HTMLFragment& fragment) {
  std::string text;
  bool broken = false;  // a block tag since the last text
  for (const HTMLNode& node : fragment.nodes) {
    if (node.kind == HTMLNode::Kind::text) {
      if (broken && !text.empty() && text.back() != '\n') text += '\n';
      text += node.text;
      broken = false;
    } else if (node.block) {
      broken = true;
    }
  }
  return text;
}

std::string escapeHTMLText(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '&') {
      out += "&amp;";
    } else if (c == '<') {
      out += "&lt;";
    } else if (c == '>') {
      out += "&gt;";
    } else if (c == '\xC2' && i + 1 < text.size() && text[i + 1] == '\xA0') {
      out += "&nbsp;";
      ++i;
    } else {
      out += c;
    }
  }
  return out;
}


bool holdsSameTags(const HTMLFragment& input, std::string_view output) {
  HTMLFragment translated;
  try {
    translated = parseHTMLFragment(output);
  } catch (const HTMLFragmentError&) {
    return false;
  }
  // Each tag with its parent's start tag: same tags, and each where it was.
  std::map<std::pair<std::string_view, std::string_view>, long> balance;
  const std::vector<std::size_t> inputParents = parentsOf(input);
  for (std::size_t i = 0; i < input.nodes.size(); ++i) {
    if (input.nodes[i].kind == HTMLNode::Kind::text) continue;
    ++balance[{input.nodes[i].bytes, parentBytes(input, inputParents[i])}];
  }
  const std::vector<std::size_t> outputParents = parentsOf(translated);
  for (std::size_t i = 0; i < translated.nodes.size(); ++i) {
    if (translated.nodes[i].kind != HTMLNode::Kind::text &&
        --balance[{translated.nodes[i].bytes, parentBytes(translated, outputParents[i])}] < 0) {
      return false;
    }
  }
  return std::all_of(balance.begin(), balance.end(), [](const auto& entry) { return entry.second == 0; });
}

CutHTMLFragment cutWordsJoined(const HTMLFragment& fragment) {
  CutHTMLFragment cut;
  const std::vector<HTMLNode>& nodes = fragment.nodes;
  const bool nameTaken = std::any_of(nodes.begin(), nodes.end(),
                                     [](const HTMLNode& node) { return node.name.starts_with(CUT_NAME); });
  std::vector<CutRegion> regions;
  if (!nameTaken) regions = cutRegionsOf(fragment);
  if (regions.empty()) {
    for (const HTMLNode& node : nodes) cut.text += node.bytes;
    return cut;
  }
  for (const CutRegion& region : regions) {
    CutHTMLFragment::CutWord word;
    word.name = std::string(CUT_NAME) + std::to_string(cut.words.size() + 1);
    for (const RunPart& part : region.parts) {
      const HTMLNode& node = nodes[part.node];
      if (node.kind == HTMLNode::Kind::text) {
        word.parts.push_back({.tag = false, .bytes = node.text.substr(part.begin, part.end - part.begin)});
      } else {
        word.parts.push_back({.tag = true, .bytes = node.bytes});
      }
    }
    cut.words.push_back(std::move(word));
  }
  cut.text = joinedText(fragment, regions, cut.words);
  return cut;
}

std::string cutWordsRestored(const CutHTMLFragment& cut, std::string_view output) {
  if (cut.words.empty()) return std::string(output);
  HTMLFragment translated;
  try {
    translated = parseHTMLFragment(output);
  } catch (const HTMLFragmentError&) {
    return std::string(output);
  }
  const std::vector<HTMLNode>& nodes = translated.nodes;
  std::vector<std::string> pieces;
  pieces.reserve(nodes.size());
  for (const HTMLNode& node : nodes) pieces.push_back(node.bytes);
  std::vector<bool> claimed(nodes.size(), false);
  std::map<std::string_view, std::vector<std::size_t>> tagsNamed;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (nodes[i].kind != HTMLNode::Kind::text && nodes[i].name.starts_with(CUT_NAME)) {
      tagsNamed[nodes[i].name].push_back(i);
    }
  }
  for (const CutHTMLFragment::CutWord& word : cut.words) {
    const auto found = tagsNamed.find(word.name);
    if (found == tagsNamed.end()) continue;
    const std::vector<std::size_t>& tags = found->second;
    for (const std::size_t i : tags) pieces[i].clear();
    if (tags.size() != 2 || tags[1] < tags[0]) continue;
    const std::size_t start = tags[0];
    const std::size_t end = tags[1];
    bool plain = true;  // only text inside, none of it another word's
    for (std::size_t i = start; i <= end; ++i) {
      plain = plain && !claimed[i] && (i == start || i == end || nodes[i].kind == HTMLNode::Kind::text);
    }
    if (!plain) continue;
    // The word as the engine gave it, with what it set just outside the
    // made-up element and no blank between ("/" before "usr/bin").
    std::string translatedWord;
    std::string before;
    std::string after;
    const bool textBefore = start > 0 && nodes[start - 1].kind == HTMLNode::Kind::text && !claimed[start - 1];
    const bool textAfter = end + 1 < nodes.size() && nodes[end + 1].kind == HTMLNode::Kind::text && !claimed[end + 1];
    if (textBefore) {
      const std::string& text = nodes[start - 1].text;
      const std::size_t cutAt = afterLastBlank(text);
      before = text.substr(0, cutAt);
      translatedWord = text.substr(cutAt);
    }
    for (std::size_t i = start + 1; i < end; ++i) translatedWord += nodes[i].text;
    if (textAfter) {
      const std::string& text = nodes[end + 1].text;
      const std::size_t cutAt = firstBlank(text);
      translatedWord += text.substr(0, cutAt);
      after = text.substr(cutAt);
    }
    if (textBefore) pieces[start - 1] = escapeHTMLText(before);
    for (std::size_t i = start + 1; i < end; ++i) pieces[i].clear();
    pieces[start] = wordWithItsTags(word, translatedWord);
    if (textAfter) pieces[end + 1] = escapeHTMLText(after);
    for (std::size_t i = textBefore ? start - 1 : start; i <= end + (textAfter ? 1 : 0); ++i) claimed[i] = true;
  }
  std::string restored;
  for (const std::string& piece : pieces) restored += piece;
  return restored;
}

std::string withLostElementsRestored(const HTMLFragment& input, std::string_view output) {
  HTMLFragment translated;
  try {
    translated = parseHTMLFragment(output);
  } catch (const HTMLFragmentError&) {
    return std::string(output);
  }
  const std::optional<std::vector<std::size_t>> matched = outputTagsOf(input, translated);
  if (!matched) return std::string(output);
  TagMoves moves(translated.nodes.size());
  if (!insertLostElements(input, *matched, moves)) return std::string(output);
  putVoidsBackInside(input, translated, *matched, moves);
  return moves.applied(translated);
}

}  // namespace lumaglot
