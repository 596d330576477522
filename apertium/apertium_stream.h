// Plain text to Apertium's stream format and back, in-process, byte for byte
// as apertium-destxt and apertium-retxt do it (the programs have no
// null-flush mode, so a persistent pipeline cannot use them). Pure functions.
//
// Stream form: the format's reserved characters are escaped with a
// backslash; runs of blanks, tabs, line breaks and '~' become blank blocks
// "[...]" (a single space stays as it is); the end of every paragraph (a run
// holding an empty line) and of the text gets an inserted ".[]", which gives
// the tagger a sentence end and which the reformatter removes again. Unlike
// apertium-destxt, long blanks stay inline instead of going to a temporary
// file.
#pragma once

#include <string>
#include <string_view>

#include "wire/html_fragment.h"

namespace lumaglot {

std::string deformatText(std::string_view text);
std::string reformatText(std::string_view stream);

// An HTML fragment to the stream format and back. Apertium's HTML deformatter
// puts every tag in a superblank, which keeps its place while the words move
// past it ("the <b>big</b> house" would come out "la <b>casa</b> grande").
// Here each word of an inline element carries the element in a word-bound
// blank instead, "[[1]]big[[/]]", which the engine's programs move with the
// word; the tags never enter the stream, only the elements' numbers. Block
// elements (which end a sentence, with an inserted ".[]", as an empty line
// in the text does), void elements, comments and elements without words
// stay in superblanks, as the HTML deformatter writes them (reserved
// characters escaped). Text is deformatted
// as plain text is, with its character references decoded; the reformatter
// escapes '&', '<', '>' and U+00A0 again.
//
// Both take the fragment as parsed (wire/html_fragment.h), once, by whoever
// read it. reformatHTML needs the source fragment: it rebuilds each element
// around the words that carry its number, opening and closing the tags from
// the source bytes. An element whose words the engine separated comes back
// twice and one whose words were all dropped not at all; the caller checks
// the result. A malformed fragment has no parse: it is the caller's to send
// as plain text.
std::string deformatHTML(const HTMLFragment& fragment);
std::string reformatHTML(std::string_view stream, const HTMLFragment& fragment);

}  // namespace lumaglot
