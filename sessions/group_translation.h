// The one way a batch reaches its sessions: the texts of one source language
// translated through the worker cached under the group's key
// ("source|target|requested strategy"), made by the session factory and
// stored on a miss. Keeps no state of its own; the shared SessionCache is
// the only state it touches.
#pragma once

#include <asio/awaitable.hpp>
#include <memory>
#include <string>
#include <vector>

#include "engine/translation_engine.h"

namespace lumaglot {

struct GroupTranslation {
  // One per text, in the texts' order, each with its own text's white space
  // at both ends.
  std::vector<std::string> translations;
  // The worker's strategy: "highFidelity", "lowLatency" or "default".
  std::string strategy;
};

// fragments: for html, each text's parse in the texts' order, handed to the
// session with its text (TranslationRequest::fragment); empty, or a null
// entry, for none.
// Throws what the session factory throws, leaving the cache as it was; or
// the engine's failure, and std::runtime_error when the session answers
// another number of texts than it was sent, after dropping the worker it
// used from the cache, so that the next batch for the key makes a new one.
asio::awaitable<GroupTranslation> translateGroup(std::string source, std::string target, std::string strategyName,
                                                 std::vector<std::string> texts,
                                                 TextFormat format = TextFormat::text,
                                                 std::vector<std::shared_ptr<const HTMLFragment>> fragments = {});

}  // namespace lumaglot
