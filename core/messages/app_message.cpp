/*
 * Picks a message key for an error from its sentence and code, by the first match in an ordered
 * table. errorKey lowercases the sentence once, then offers it with the unchanged code to one rule
 * after another. The table is built on first use and shared by later calls.
 */
#include "core/messages/app_message.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <array>
#include <functional>

namespace quorvane::AppMessage {
namespace {

// The root locale keeps the result the same on every system: Turkish rules would turn the "I" of
// "INTERNET" into a dotless one, and the keyword would be missed.
std::string lowercase(std::string_view text) {
    icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
    std::string out;
    unicode.toLower(icu::Locale::getRoot()).toUTF8String(out);
    return out;
}

// Matches substrings, not whole words, and case counts: the words given must be lowercase, as the
// text is.
bool containsAny(std::string_view text, std::initializer_list<std::string_view> words) {
    for (std::string_view word : words) {
        if (text.find(word) != std::string_view::npos)
            return true;
    }
    return false;
}

struct Rule {
    std::function<bool(std::string_view text, std::optional<std::string_view> code)> matches;
    std::string_view key;
};

// In this order: keyword rules come before the bare code "403", so a 403
// that speaks of a device limit still names the device limit.
const std::array<Rule, 10>& rules() {
    static const std::array<Rule, 10> table{{
        {[](auto, auto code) { return code == "REACTIVATE"; }, "auth.revoked"},
        // The kill switch holds after the tunnel ended: not a failure to
        // retry but a state to explain.
        {[](auto text, auto) { return containsAny(text, {"traffic is blocked"}); },
         "connection.blocked"},
        {[](auto text, auto) {
             return containsAny(text, {"slot", "device limit", "three device", "3 devices"});
         },
         "error.slots"},
        {[](auto text, auto) {
             // Both groups must match: "Enter your activation code to continue." has neither
             // "invalid" nor "reset", so without its code it ends as the generic key.
             return containsAny(text, {"activation code"}) &&
                    containsAny(text, {"invalid", "reset"});
         },
         "error.code"},
        {[](auto text, auto) {
             return containsAny(text, {"device name", "name between"});
         },
         "error.name"},
        {[](auto text, auto) {
             return containsAny(text, {"unavailable", "not ready", "another location"});
         },
         "location.offline"},
        {[](auto text, auto) { return containsAny(text, {"finish or cancel"}); }, "dialog.busy"},
        {[](auto text, auto) { return containsAny(text, {"choose a location first"}); },
         "location.choose"},
        {[](auto, auto code) { return code == "403"; }, "account.attention"},
        {[](auto text, auto) {
             // Comes after the 403 rule, so a 403 that mentions the internet still gives
             // "account.attention".
             return containsAny(text, {"internet", "connectivity"});
         },
         "network.offline"},
    }};
    return table;
}

}  // namespace

std::string errorKey(std::optional<std::string_view> message,
                     std::optional<std::string_view> code) {
    // Without a message the text is empty and no keyword is found, so only the code rules can
    // match.
    const std::string text = message ? lowercase(*message) : std::string{};
    for (const Rule& rule : rules()) {
        if (rule.matches(text, code))
            return std::string(rule.key);
    }
    return "error.generic";
}

}  // namespace quorvane::AppMessage
