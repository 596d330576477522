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

namespace lumaglot {

std::string deformatText(std::string_view text);
std::string reformatText(std::string_view stream);

}  // namespace lumaglot
