/*
 * Lists, names and looks up the locations of a snapshot for the command line. A lookup goes from
 * strict to loose: findLocation tries an exact id and then the start of a name, and
 * closestLocations ranks nodes by spelling distance to offer near misses. Both compare text
 * through the same case folding, and both include the region name in the language of the given
 * texts, so a user can type the country as it is displayed.
 */
#include "cli/locations.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>

#include "core/messages/text.hpp"

namespace quorvane::cli {

namespace {

std::string sortKey(const Node& node) {
    // The leading letter puts testing nodes after all others; within each group the order is by
    // country, then name.
    return (node.testing ? "z" : "a") + node.country + node.name;
}

std::string folded(std::string_view text) {
    std::string out;
    icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
        .foldCase()
        .toUTF8String(out);
    // Normalised after folding, so that a letter typed as one code point and the same letter typed
    // with a combining accent compare equal.
    return nfc(out);
}

std::u32string codePoints(const std::string& text) {
    const icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    // Sized in code points, not UTF-16 units, so that one character outside the basic plane counts
    // as one edit in editDistance.
    std::u32string out(static_cast<std::size_t>(unicode.countChar32()), U'\0');
    UErrorCode status = U_ZERO_ERROR;
    unicode.toUTF32(reinterpret_cast<UChar32*>(out.data()), static_cast<int32_t>(out.size()),
                    status);
    return out;
}

// Optimal string alignment distance: insertions, deletions, substitutions
// and swaps of two neighbours ("Amstredam") each count one.
std::size_t editDistance(const std::u32string& a, const std::u32string& b) {
    const std::size_t n = a.size();
    const std::size_t m = b.size();
    // d[i][j] is the distance between the first i characters of `a` and the first j of `b`. Row 0
    // and column 0 are the cost of building from, or deleting down to, an empty string.
    std::vector<std::vector<std::size_t>> d(n + 1, std::vector<std::size_t>(m + 1));
    for (std::size_t i = 0; i <= n; ++i) {
        d[i][0] = i;
    }
    for (std::size_t j = 0; j <= m; ++j) {
        d[0][j] = j;
    }
    for (std::size_t i = 1; i <= n; ++i) {
        for (std::size_t j = 1; j <= m; ++j) {
            const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            // Two crossed neighbours cost one step from before the pair: "amstredam" to
            // "amsterdam" is 1, where two substitutions would make it 2.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
            }
        }
    }
    return d[n][m];
}

// How far `query` is from `text` as a whole or from its start (a query is
// often the beginning of a name).
std::size_t distanceTo(const std::u32string& query, const std::string& text) {
    const std::u32string whole = codePoints(folded(text));
    // "amst" is 5 insertions away from "amsterdam" but 0 from its first four characters, so the
    // smaller value, 0, counts.
    const std::u32string start = whole.substr(0, query.size());
    return std::min(editDistance(query, whole), editDistance(query, start));
}

bool startsWithFolded(std::string_view text, const std::string& foldedQuery) {
    // An empty query is ruled out here because every string starts with it, and it would match all
    // nodes.
    return !foldedQuery.empty() && folded(text).starts_with(foldedQuery);
}

}  // namespace

std::vector<Node> listedLocations(const Snapshot& snapshot) {
    std::vector<Node> nodes;
    std::copy_if(snapshot.nodes.begin(), snapshot.nodes.end(), std::back_inserter(nodes),
                 [](const Node& node) { return node.address.has_value(); });
    // Nodes without an address are already gone; the stable sort keeps the snapshot's order among
    // equal keys.
    std::stable_sort(nodes.begin(), nodes.end(), [](const Node& a, const Node& b) {
        return scalarLess(sortKey(a), sortKey(b));
    });
    return nodes;
}

std::string regionName(std::string_view countryCode, std::string_view language,
                       std::string_view fallback) {
    const std::string code(countryCode);
    // Only two ASCII letters reach ICU; anything else, an empty code included, gives the fallback.
    const bool wellFormed = code.size() == 2 && std::all_of(code.begin(), code.end(), [](char c) {
                                return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
                            });
    if (!wellFormed) {
        return std::string(fallback);
    }
    const icu::Locale region("", code.c_str());
    UErrorCode status = U_ZERO_ERROR;
    const auto display = icu::Locale::forLanguageTag(std::string(language), status);
    if (U_FAILURE(status)) {
        return std::string(fallback);
    }
    icu::UnicodeString name;
    region.getDisplayCountry(display, name);
    std::string text;
    name.toUTF8String(text);
    // ICU echoes the code back when it has no name for it.
    if (text.empty() || folded(text) == folded(code)) {
        return std::string(fallback);
    }
    return text;
}

std::string locationName(const Node& node, const Texts& texts) {
    std::string name =
        node.testing
            ? texts("location.internal")
            : node.name + ", " + regionName(node.countryCode, texts.language(), node.country);
    if (!node.available) {
        name += " \u00B7 " + texts("location.unavailable");
    }
    // The name comes from the service: it reaches the terminal only with
    // its control characters written out.
    return displaySafe(name);
}

LocationMatch findLocation(const std::vector<Node>& nodes, std::string_view query,
                           const Texts& texts) {
    // An exact id wins outright and returns that node alone, even if the query also begins other
    // names. The comparison is case-sensitive, unlike the one below.
    for (const auto& node : nodes) {
        if (node.id == query) {
            return {{node}};
        }
    }
    const std::string wanted = folded(query);
    LocationMatch match;
    for (const auto& node : nodes) {
        // Every node that matches is kept, so a country name can yield several candidates, and no
        // match leaves the list empty.
        if (startsWithFolded(node.name, wanted) || startsWithFolded(node.country, wanted) ||
            startsWithFolded(regionName(node.countryCode, texts.language(), node.country),
                             wanted)) {
            match.candidates.push_back(node);
        }
    }
    return match;
}

std::vector<Node> closestLocations(const std::vector<Node>& nodes, std::string_view query,
                                   const Texts& texts, std::size_t count) {
    const std::u32string wanted = codePoints(folded(query));
    // Points into `nodes`, which outlives this call's use of it; only the nodes returned are
    // copied.
    struct Scored {
        std::size_t distance;
        const Node* node;
    };
    std::vector<Scored> scored;
    for (const auto& node : nodes) {
        std::size_t best = distanceTo(wanted, node.id);
        for (const std::string& text :
             {node.name, node.country,
              regionName(node.countryCode, texts.language(), node.country)}) {
            best = std::min(best, distanceTo(wanted, text));
        }
        scored.push_back({best, &node});
    }
    std::stable_sort(scored.begin(), scored.end(),
                     [](const Scored& a, const Scored& b) { return a.distance < b.distance; });
    // A third of the query's length may be wrong, but at least one character: 9 characters allow 3
    // edits, 4 allow 1.
    const std::size_t near = std::max<std::size_t>(1, wanted.size() / 3);
    const bool anyNear = !scored.empty() && scored.front().distance <= near;
    std::vector<Node> closest;
    for (const auto& entry : scored) {
        // The list is sorted, so the first entry that is too far ends the search. When nothing is
        // near, the limit is dropped and the `count` least distant nodes are returned anyway.
        if (closest.size() == count || (anyNear && entry.distance > near)) {
            break;
        }
        closest.push_back(*entry.node);
    }
    return closest;
}

}  // namespace quorvane::cli
