/*
 * Turns the text of a mode file into argument lists ready to start. The text is first cut into
 * programs at unquoted '|', then each program into words, and the two passes follow the same quote
 * and backslash rules so that they agree on where a quoted part ends. Marked variables are
 * substituted only after that, so a quoted $1 stays literal. The resulting list can then be
 * rewritten to carry word-bound blanks. Nothing here keeps state between calls.
 */
#include "apertium/mode_file.h"

#include <algorithm>

namespace lumaglot {

namespace {

// Splits one program's words the way the shell reads a mode file: blanks
// separate words, single and double quotes group, a backslash outside single
// quotes escapes the next character. A word that was exactly $1 or $2
// (unquoted) is marked so the caller can substitute it.
struct Word {
  std::string text;
  bool bareVariable = false;
};

// Quoted and bare pieces that touch form one word: a'b c'd gives "ab cd". One quote or escape
// anywhere in a word keeps it from being a bare variable.
std::vector<Word> splitWords(std::string_view command) {
  std::vector<Word> words;
  std::string current;
  bool inWord = false;
  bool quoted = false;
  char quote = 0;
  auto finish = [&] {
    if (inWord) {
      words.push_back({.text = current, .bareVariable = !quoted && (current == "$1" || current == "$2")});
    }
    current.clear();
    inWord = false;
    quoted = false;
  };
  for (std::size_t i = 0; i < command.size(); ++i) {
    const char c = command[i];
    if (quote != 0) {
      if (c == quote) {
        quote = 0;
      } else if (c == '\\' && quote == '"' && i + 1 < command.size()) {
        current += command[++i];
      } else {
        current += c;
      }
    } else if (c == '\'' || c == '"') {
      quote = c;
      // Set at the opening quote, so that '' still yields an empty word instead of vanishing.
      inWord = true;
      quoted = true;
    } else if (c == '\\' && i + 1 < command.size()) {
      current += command[++i];
      inWord = true;
      quoted = true;
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      finish();
    } else {
      current += c;
      inWord = true;
    }
  }
  if (quote != 0) throw std::runtime_error("The Apertium mode file has an unterminated quote.");
  // The last word has no blank after it to end it.
  finish();
  return words;
}

// Splits at '|' outside quotes.
std::vector<std::string_view> splitPrograms(std::string_view text) {
  std::vector<std::string_view> parts;
  char quote = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
      else if (c == '\\' && quote == '"') ++i;
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '\\') {
      ++i;
    } else if (c == '|') {
      parts.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  parts.push_back(text.substr(start));
  return parts;
}

}  // namespace

std::string ModeName::key() const { return source.canonical() + "-" + target.canonical(); }

// Exactly one dash is accepted: "spa-eng_US" splits into "spa" and "eng_US", while
// "ca-eo-translit" is refused for its second dash.
std::optional<ModeName> parseModeName(std::string_view stem) {
  const std::size_t dash = stem.find('-');
  if (dash == std::string_view::npos || stem.find('-', dash + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  std::optional<ApertiumLanguage> source = parseApertiumLanguage(stem.substr(0, dash));
  std::optional<ApertiumLanguage> target = parseApertiumLanguage(stem.substr(dash + 1));
  if (!source || !target) return std::nullopt;
  return ModeName{.source = *source, .target = *target};
}

// With the option "-n", lt-proc $1 'b.bin' becomes lt-proc, -z, -n, b.bin. An empty option drops
// $1 altogether rather than passing an empty argument.
std::vector<ModeCommand> parseModeFile(std::string_view text, const std::string& unknownWordOption) {
  std::vector<ModeCommand> commands;
  for (std::string_view part : splitPrograms(text)) {
    std::vector<Word> words = splitWords(part);
    if (words.empty()) {
      throw std::runtime_error("The Apertium mode file has an empty program in its pipeline.");
    }
    ModeCommand command{words.front().text, "-z"};
    for (std::size_t i = 1; i < words.size(); ++i) {
      if (words[i].bareVariable) {
        // $1 is the generator's unknown-word option; $2 (the tagger's) stays empty.
        if (words[i].text == "$1" && !unknownWordOption.empty()) command.push_back(unknownWordOption);
        continue;
      }
      command.push_back(words[i].text);
    }
    commands.push_back(std::move(command));
  }
  return commands;
}

// Every command must hold at least its program name, as those from parseModeFile do, since the
// checks read front() and begin() + 1.
std::vector<ModeCommand> withWordBoundBlanks(std::vector<ModeCommand> commands) {
  const auto readsGenerator = [](const ModeCommand& command) {
    return std::any_of(command.begin() + 1, command.end(), [](const std::string& word) {
      return word.ends_with("autogen.bin") || word.ends_with("autogen.hfst");
    });
  };
  const auto isWordBoundProgram = [](const ModeCommand& command) {
    return command.front() == "apertium-wblank-attach" || command.front() == "apertium-wblank-detach";
  };
  if (commands.size() < 2 || std::any_of(commands.begin(), commands.end(), isWordBoundProgram)) return commands;
  // A transfer that looks words up in the bilingual dictionary itself
  // ("apertium-transfer -z RULES BIN BIDIX") becomes the lookup and the
  // transfer (-b) as two programs, as apertium-wblank-mode writes it.
  for (auto command = commands.begin(); command != commands.end(); ++command) {
    if (command->size() == 5 && command->front() == "apertium-transfer" && (*command)[1] == "-z" &&
        !(*command)[2].starts_with("-")) {
      // Word 4, the dictionary, is copied out before the command is overwritten. The new transfer
      // has -b as word 2, so it no longer matches the condition above.
      ModeCommand lookup{"lt-proc", "-z", "-b", (*command)[4]};
      *command = ModeCommand{"apertium-transfer", "-z", "-b", (*command)[2], (*command)[3]};
      // insert invalidates the iterator and returns the lookup's position; one further is the
      // transfer again, from which the loop moves on.
      command = commands.insert(command, std::move(lookup)) + 1;
    }
  }
  const auto generator = std::find_if(commands.begin() + 1, commands.end(), readsGenerator);
  if (generator == commands.end()) return commands;
  // The later position is filled first: inserting at the front would invalidate the generator
  // iterator. With the generator second, the order becomes analyser, attach, detach, generator.
  commands.insert(generator, ModeCommand{"apertium-wblank-detach"});
  commands.insert(commands.begin() + 1, ModeCommand{"apertium-wblank-attach"});
  return commands;
}

}  // namespace lumaglot
