// Whether text in a source language can be translated into a batch's target
// right now, without a download. Every answer, true or false, is stored in a
// memo that one batch owns and passes to every call, so that each source code
// costs at most one series of engine queries per batch. The memo serves one
// target only and is used by one call at a time.
#pragma once

#include <asio/awaitable.hpp>
#include <map>
#include <string>

#include "engine/translation_engine.h"

namespace lumaglot {

// Keyed by the source code exactly as passed (en and EN are two entries).
using AvailabilityMemo = std::map<std::string, bool>;

// True when the pair is installed for a strategy or for none, asked high
// fidelity first. cache is the caller's memo; the caller awaits the call
// directly, so the reference outlives it. Never fails: an unknown code is
// simply not installed.
asio::awaitable<bool> checkPairInstalled(std::string src, Language target, AvailabilityMemo& cache);

}  // namespace lumaglot
