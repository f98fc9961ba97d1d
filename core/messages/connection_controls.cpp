/*
 * Finds the state by exact, case-sensitive comparison in a small compile-time table of state and
 * action pairs; a state with no entry, the empty string included, falls through to the last
 * return.
 */
#include "core/messages/connection_controls.hpp"

#include <array>
#include <utility>

namespace quorvane::ConnectionControls {

std::string action(std::string_view state) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> table{{
        {"connected", "disconnect"},
        {"connecting", "cancel"},
        {"switching", "cancel"},
        {"reconnecting", "cancel"},
        {"cancelling", "wait"},
        {"disconnecting", "wait"},
    }};
    for (const auto& [from, to] : table) {
        if (from == state)
            return std::string(to);
    }
    return "connect";
}

}  // namespace quorvane::ConnectionControls
