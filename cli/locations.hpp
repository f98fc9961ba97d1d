#pragma once

// The location list as the app shows it, and finding a location by what a
// user types on the command line.

#include <string>
#include <string_view>
#include <vector>

#include "cli/texts.hpp"
#include "core/records/account.hpp"
#include "core/records/protocol.hpp"

namespace quorvane::cli {

// Nodes with an address, sorted by ("z" for internal test nodes, else "a")
// + country + name in Unicode scalar order after NFC; stable.
std::vector<Node> listedLocations(const Snapshot& snapshot);

// The country of `countryCode` named in `language`, or `fallback` when
// there is no name for it.
std::string regionName(std::string_view countryCode, std::string_view language,
                       std::string_view fallback);

// "Frankfurt, Germany", the internal-test text for test nodes, and
// " · Unavailable" appended for nodes that take no connections now.
std::string locationName(const Node& node, const Texts& texts);

struct LocationMatch {
    std::vector<Node> candidates;  // exactly one: found; none or several: not
};

// An exact node id, else every node whose location name, country or
// localized country name starts with `query` (ignoring case).
LocationMatch findLocation(const std::vector<Node>& nodes, std::string_view query,
                           const Texts& texts);

// For a query that matched nothing: the nodes whose id, name or country
// (ignoring case) is fewest edits away from it, or from its start, best
// first, at most `count`. Nodes within a few edits, when there are any;
// otherwise simply the nearest.
std::vector<Node> closestLocations(const std::vector<Node>& nodes, std::string_view query,
                                   const Texts& texts, std::size_t count = 3);

}  // namespace quorvane::cli
