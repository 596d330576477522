// How a pair is reached: the direct mode when one exists, else a two-step
// route source -> mid -> target through two modes. Among routes the mid is
// English first, then Spanish, then Catalan, then any other language by its
// client code. The same choice serves installed modes (a session) and the
// catalogue (what apt-get install would make possible). Pure functions.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace lumaglot {

// The client codes of the languages that may stand in the middle, in the
// order they are tried, from canonical Apertium codes ("eng", "spa", ...).
std::vector<std::string> routeMidOrder(const std::set<std::string>& apertiumCodes);

// One step of a route: its two client codes and what the lookup found for it.
template <typename Leg>
struct RouteStep {
  std::string source;
  std::string target;
  Leg leg;
};

// The base language of a client code in canonical Apertium form ("spa" for
// "es-MX"); empty when the code is not a language.
std::string routeBaseOf(std::string_view clientCode);

// The steps of the pair: one for the direct leg, two for a route, none when
// neither exists. find(source, target) looks one leg up by client codes.
// A mid of the source's or the target's own base language is never used, and
// a source and target of one base language have no route.
template <typename Leg>
std::vector<RouteStep<Leg>> planRoute(
    std::string_view source, std::string_view target, const std::vector<std::string>& mids,
    const std::function<std::optional<Leg>(std::string_view, std::string_view)>& find) {
  if (std::optional<Leg> direct = find(source, target)) {
    return {{std::string(source), std::string(target), std::move(*direct)}};
  }
  const std::string sourceBase = routeBaseOf(source);
  const std::string targetBase = routeBaseOf(target);
  // A language is never translated into itself by way of another.
  if (sourceBase == targetBase) return {};
  for (const std::string& mid : mids) {
    const std::string midBase = routeBaseOf(mid);
    if (midBase == sourceBase || midBase == targetBase) continue;
    std::optional<Leg> first = find(source, mid);
    if (!first) continue;
    if (std::optional<Leg> second = find(mid, target)) {
      return {{std::string(source), mid, std::move(*first)}, {mid, std::string(target), std::move(*second)}};
    }
  }
  return {};
}

}  // namespace lumaglot
