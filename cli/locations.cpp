#include "cli/locations.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>

#include "core/messages/text.hpp"

namespace quorvane::cli {

namespace {

std::string sortKey(const Node& node) {
    return (node.testing ? "z" : "a") + node.country + node.name;
}

std::string folded(std::string_view text) {
    std::string out;
    icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
        .foldCase()
        .toUTF8String(out);
    return nfc(out);
}

bool startsWithFolded(std::string_view text, const std::string& foldedQuery) {
    return !foldedQuery.empty() && folded(text).starts_with(foldedQuery);
}

}  // namespace

std::vector<Node> listedLocations(const Snapshot& snapshot) {
    std::vector<Node> nodes;
    std::copy_if(snapshot.nodes.begin(), snapshot.nodes.end(), std::back_inserter(nodes),
                 [](const Node& node) { return node.address.has_value(); });
    std::stable_sort(nodes.begin(), nodes.end(), [](const Node& a, const Node& b) {
        return scalarLess(sortKey(a), sortKey(b));
    });
    return nodes;
}

std::string regionName(std::string_view countryCode, std::string_view language,
                       std::string_view fallback) {
    const std::string code(countryCode);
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
    for (const auto& node : nodes) {
        if (node.id == query) {
            return {{node}};
        }
    }
    const std::string wanted = folded(query);
    LocationMatch match;
    for (const auto& node : nodes) {
        if (startsWithFolded(node.name, wanted) || startsWithFolded(node.country, wanted) ||
            startsWithFolded(regionName(node.countryCode, texts.language(), node.country),
                             wanted)) {
            match.candidates.push_back(node);
        }
    }
    return match;
}

}  // namespace quorvane::cli
