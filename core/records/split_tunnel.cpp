/*
 * Converts split-tunnel modes to and from their names, checks app IDs, and maps English refusal
 * texts to message keys. Both mode conversions walk one table, so a name written by one is read
 * back by the other. The functions keep no state and can be called in any order.
 */
#include "core/records/split_tunnel.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace quorvane {

namespace {

constexpr std::array<std::pair<SplitMode, std::string_view>, 3> modeNames{{
    {SplitMode::off, "off"},
    {SplitMode::exclude, "exclude"},
    {SplitMode::include, "include"},
}};

bool isIdChar(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
}

// Segments may start with a digit: the bus-name rule that forbids it is only
// a recommendation for desktop files, and installed apps such as 1password
// and org.7-zip.* are named that way.
bool validSegment(std::string_view segment) {
    return !segment.empty() && std::all_of(segment.begin(), segment.end(), isIdChar);
}

}  // namespace

std::string_view splitModeName(SplitMode mode) {
    for (const auto& [value, name] : modeNames) {
        if (value == mode) {
            return name;
        }
    }
    // Reached only by a value outside the three enumerators, such as one cast from an integer.
    return "off";
}

std::optional<SplitMode> splitModeFromName(std::string_view name) {
    for (const auto& [value, known] : modeNames) {
        if (known == name) {
            return value;
        }
    }
    return std::nullopt;
}

bool validDesktopId(std::string_view id) {
    if (id.empty() || id.size() > 255) {
        return false;
    }
    std::size_t start = 0;
    for (;;) {
        const auto dot = id.find('.', start);
        // With no dot left, npos as the length takes the rest. "org.mozilla" gives "org", then
        // "mozilla" from start 4; a trailing dot leaves an empty last segment, which fails.
        if (!validSegment(id.substr(start, dot == std::string_view::npos ? dot : dot - start))) {
            return false;
        }
        if (dot == std::string_view::npos) {
            return true;
        }
        start = dot + 1;
    }
}

std::string invalidDesktopIdSentence(std::string_view id) {
    std::string sentence{splitTexts::invalidId};
    // Only the first placeholder is replaced, so a "{0}" inside the ID itself stays as given.
    sentence.replace(sentence.find("{0}"), 3, id);
    return sentence;
}

std::string_view splitUnavailableKey(std::string_view sentence) {
    if (sentence == splitTexts::noCgroups) {
        return splitTexts::noCgroupsKey;
    }
    if (sentence == splitTexts::noMatching) {
        return splitTexts::noMatchingKey;
    }
    return {};
}

}  // namespace quorvane
