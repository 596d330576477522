// The batch's part for format "html": the fragments parsed once (a malformed
// one fails the batch before anything is detected or translated), their plain
// text for detection, and the translation of one group of fragments in which
// every translation holds exactly its fragment's tags. Each fragment goes to
// the session with its parse, so the engine parses none of them again. Keeps
// no state; the group's session is reached through sessions/ as for text.
#pragma once

#include <asio/awaitable.hpp>
#include <memory>
#include <string>
#include <vector>

#include "sessions/group_translation.h"
#include "wire/html_fragment.h"

namespace lumaglot {

// Shared: the same parse goes on to the engine.
using ParsedHTML = std::shared_ptr<const HTMLFragment>;

// One per text. Throws std::invalid_argument naming the first malformed
// text by its index: "text 3 is not a well-formed HTML fragment: end tag
// </b> has no start tag at byte 17".
std::vector<ParsedHTML> parseHTMLTexts(const std::vector<std::string>& texts);

// What detection reads of each fragment: its text, not its tags.
std::vector<std::string> plainTextsOf(const std::vector<ParsedHTML>& fragments);

// The fragments go to the group's session whole, so that words move with
// their elements, and a word that inline tags cut goes whole, as in plain
// text (cutWordsJoined). What the engine does to tags is mended where no
// word is lost by it (withLostElementsRestored): an element whose words it
// dropped comes back empty, a void element just outside its parent goes back
// inside. A translation that still lost, doubled or misnested a tag, moved
// one to another parent, or added one, is repaired by this rule: the
// fragment's text runs (the text between two tags) are translated one by one
// in a second call and put back between the fragment's own tags, in their
// order. So every translation holds its fragment's tags and no other.
// Throws what translateGroup throws.
asio::awaitable<GroupTranslation> translateHTMLGroup(std::string source, std::string target,
                                                     std::string strategyName, std::vector<std::string> texts,
                                                     std::vector<ParsedHTML> fragments);

}  // namespace lumaglot
