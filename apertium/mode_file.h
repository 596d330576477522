// Apertium mode files: the name says the pair ("eng-cat_valencia.mode" is
// English to Valencian Catalan), the content is the pipeline, one line of
// programs separated by '|', arguments in single quotes. Parsing is pure;
// reading the file is the caller's.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "apertium/apertium_languages.h"

namespace lumaglot {

struct ModeName {
  ApertiumLanguage source;
  ApertiumLanguage target;

  std::string key() const;  // canonical "eng-cat_valencia"
};

// The pair of a mode file's stem ("spa-eng_US"); empty for modes that are not
// a translation between two languages ("ca-eo-translit", "Cyrl-Latn").
std::optional<ModeName> parseModeName(std::string_view stem);

// One program of the pipeline: argv[0] is the program, looked up on PATH.
using ModeCommand = std::vector<std::string>;

// The programs of a mode file, each with -z (null flush) put right after the
// program name, $1 replaced by unknownWordOption and $2 dropped. Throws
// std::runtime_error for an empty pipeline or an unterminated quote.
std::vector<ModeCommand> parseModeFile(std::string_view text, const std::string& unknownWordOption = "-n");

// The pipeline as the apertium command runs it (apertium-wblank-mode):
// apertium-wblank-attach after the analyser, the first program, and
// apertium-wblank-detach before the generator (the program that reads an
// autogen file), so that word-bound blanks "[[...]]" travel with their words
// through the tagger and the transfer; other blanks pass both unchanged. An
// old-style transfer with the bilingual dictionary as its third file is
// split into lt-proc -b and apertium-transfer -b, as there.
// Both flush at each NUL without an option. A pipeline without a generator,
// or that has them already, comes back as it is.
std::vector<ModeCommand> withWordBoundBlanks(std::vector<ModeCommand> commands);

}  // namespace lumaglot
