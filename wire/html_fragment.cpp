#include "wire/html_fragment.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <utility>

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

}  // namespace

HTMLFragment parseHTMLFragment(std::string_view fragment) {
  HTMLFragment out;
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
  std::map<std::string_view, long> balance;
  for (const HTMLNode& node : input.nodes) {
    if (node.kind != HTMLNode::Kind::text) ++balance[node.bytes];
  }
  for (const HTMLNode& node : translated.nodes) {
    if (node.kind != HTMLNode::Kind::text && --balance[node.bytes] < 0) return false;
  }
  return std::all_of(balance.begin(), balance.end(), [](const auto& entry) { return entry.second == 0; });
}

}  // namespace lumaglot
