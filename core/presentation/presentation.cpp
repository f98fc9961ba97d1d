#include "core/presentation/presentation.hpp"

#include <unicode/locid.h>
#include <unicode/numsys.h>
#include <unicode/strenum.h>
#include <unicode/timezone.h>
#include <unicode/tznames.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include "core/messages/app_message.hpp"
#include "core/messages/localized_bytes.hpp"
#include "core/messages/text.hpp"

namespace quorvane::presentation {

namespace {

// The states in which the description names where the tunnel is going.
constexpr std::array<std::string_view, 5> passing{states::connecting, states::switching,
                                                  states::reconnecting, states::cancelling,
                                                  states::disconnecting};

// The result points into `snapshot.nodes`, so it lives no longer than the snapshot. A selected id
// that matches no node gives null, and the description then falls through to its last line.
const Node* connectedNode(const Snapshot& snapshot) {
    if (snapshot.state != states::connected || !snapshot.selectedNodeId)
        return nullptr;
    const auto found =
        std::find_if(snapshot.nodes.begin(), snapshot.nodes.end(),
                     [&](const Node& node) { return node.id == *snapshot.selectedNodeId; });
    return found == snapshot.nodes.end() ? nullptr : &*found;
}

// The ten digits of the default numbering system of `language`; empty when
// it is not a decimal system of ten code points.
std::vector<std::string> digitsOf(std::string_view language) {
    UErrorCode status = U_ZERO_ERROR;
    const auto locale = icu::Locale::forLanguageTag(std::string(language), status);
    if (U_FAILURE(status))
        return {};
    const std::unique_ptr<icu::NumberingSystem> system(
        icu::NumberingSystem::createInstance(locale, status));
    if (U_FAILURE(status) || !system || system->isAlgorithmic() || system->getRadix() != 10)
        return {};
    const auto description = system->getDescription();
    if (description.countChar32() != 10)
        return {};
    std::vector<std::string> digits;
    // Steps by code point, since a digit outside the Basic Multilingual Plane takes two UTF-16
    // units and would be split by a plain index.
    for (int32_t i = 0; i < description.length(); i = description.moveIndex32(i, 1)) {
        std::string digit;
        icu::UnicodeString(description.char32At(i)).toUTF8String(digit);
        digits.push_back(std::move(digit));
    }
    return digits;
}

// The exemplar city of a time zone in `countryCode` whose English name is
// `city`, named in `language`; empty when no zone of that country is named
// after the city or the locale data has no name for it.
std::string exemplarCity(const std::string& city, const std::string& countryCode,
                         std::string_view language) {
    if (city.empty() || countryCode.size() != 2)
        return {};
    UErrorCode status = U_ZERO_ERROR;
    const std::unique_ptr<icu::StringEnumeration> zones(icu::TimeZone::createTimeZoneIDEnumeration(
        UCAL_ZONE_TYPE_CANONICAL_LOCATION, countryCode.c_str(), nullptr, status));
    if (U_FAILURE(status) || !zones)
        return {};
    const std::unique_ptr<icu::TimeZoneNames> english(
        icu::TimeZoneNames::createInstance(icu::Locale::getEnglish(), status));
    const auto display = icu::Locale::forLanguageTag(std::string(language), status);
    const std::unique_ptr<icu::TimeZoneNames> local(
        U_SUCCESS(status) ? icu::TimeZoneNames::createInstance(display, status) : nullptr);
    if (U_FAILURE(status) || !english || !local)
        return {};
    const auto wanted = icu::UnicodeString::fromUTF8(city);
    while (const icu::UnicodeString* zone = zones->snext(status)) {
        if (U_FAILURE(status))
            return {};
        icu::UnicodeString name;
        english->getExemplarLocationName(*zone, name);
        // Letter case is ignored but accents count, so a service name that differs from the zone's
        // English name by an accent does not match.
        if (name.caseCompare(wanted, 0) != 0)
            continue;
        icu::UnicodeString translated;
        local->getExemplarLocationName(*zone, translated);
        std::string text;
        translated.toUTF8String(text);
        return text;
    }
    return {};
}

}  // namespace

Protection protection(const Snapshot& snapshot) {
    if (snapshot.state != states::disconnected)
        return {.state = snapshot.state, .reasonKey = {}, .blocked = false};
    // The helper words its block in one sentence; the notice rules know it.
    if (!snapshot.message.empty() &&
        AppMessage::errorKey(snapshot.message, std::nullopt) == "connection.blocked") {
        // After the drop the helper tries again at once, and a few times,
        // only with automatic reconnection on.
        return {.state = std::string(shown::blocked),
                .reasonKey =
                    snapshot.preferences.autoReconnect ? "blocked.retrying" : "blocked.stopped",
                .blocked = true};
    }
    if (snapshot.preferences.blockWhenDisconnected && snapshot.device) {
        return {.state = std::string(shown::lockdown),
                .reasonKey = "blocked.lockdown",
                .blocked = true};
    }
    return {.state = snapshot.state, .reasonKey = {}, .blocked = false};
}

std::string stateText(const Phrasebook& phrases, std::string_view state) {
    return phrases("state." + std::string(state));
}

std::string serviceCity(const Node& node) {
    return displaySafe(node.name);
}

std::string description(const Phrasebook& phrases, const Snapshot& snapshot, std::string_view shown,
                        const CityName& city) {
    if (!snapshot.active)
        return phrases("account.attention");
    // On the way somewhere the line says where it is going, not "Ready".
    if (std::find(passing.begin(), passing.end(), shown) != passing.end())
        return stateText(phrases, shown);
    if (const Node* node = connectedNode(snapshot)) {
        const std::string name = node->testing ? phrases("location.internal") : city(*node);
        std::string text = phrases("connection.connectedTo");
        for (auto at = text.find("{0}"); at != std::string::npos;
             at = text.find("{0}", at + name.size())) {
            text.replace(at, 3, name);
        }
        return text;
    }
    if (const auto standing = protection(snapshot); standing.blocked)
        return phrases(standing.reasonKey);
    return phrases("connection.ready");
}

std::string sessionTime(std::optional<SystemTime> connectedAt, SystemTime now) {
    if (!connectedAt)
        return "\u2014";
    // Part seconds are cut off, and a negative span, as after the clock was set back, becomes 0.
    const long long seconds = std::max<long long>(
        0, std::chrono::duration_cast<std::chrono::seconds>(now - *connectedAt).count());
    std::array<char, 64> text{};
    // 93784 seconds are 26 hours, 3 minutes and 4 seconds, written "26:03:04".
    std::snprintf(text.data(), text.size(), "%02lld:%02lld:%02lld", seconds / 3600,
                  (seconds / 60) % 60, seconds % 60);
    return text.data();
}

std::string localDigits(std::string_view text, std::string_view language) {
    const auto digits = digitsOf(language);
    // A first digit of "0" is taken to mean ASCII digits throughout, which leaves the text as it
    // is.
    if (digits.empty() || digits.front() == "0")
        return std::string(text);
    std::string out;
    out.reserve(text.size());
    // Going byte by byte works because the bytes of a multi-byte UTF-8 character are all 0x80 or
    // above and cannot be taken for a digit. The character 7 picks entry 7.
    for (const char c : text) {
        if (c >= '0' && c <= '9')
            out += digits[static_cast<std::size_t>(c - '0')];
        else
            out += c;
    }
    return out;
}

Traffic traffic(const Snapshot& snapshot, std::string_view language) {
    // The helper keeps the last session's counts after the tunnel ends;
    // beside a session time of "—" they would read as this session's.
    if (!snapshot.connectedAt)
        return {"\u2014", "\u2014"};
    return {LocalizedBytes::format(snapshot.download, language),
            LocalizedBytes::format(snapshot.upload, language)};
}

// The country is part of the key because cities in two countries can share a name. The store
// changes inside a const call and has no lock, so calls on one instance must not overlap between
// threads. Entries stay for the life of the instance.
std::string CityNames::operator()(const Node& node, std::string_view language) const {
    auto key = std::make_tuple(std::string(language), node.countryCode, node.name);
    if (const auto found = known_.find(key); found != known_.end())
        return found->second;
    auto translated = exemplarCity(node.name, node.countryCode, language);
    // The service's own spelling is shown only with its controls written out.
    auto name = translated.empty() ? serviceCity(node) : std::move(translated);
    // The fallback spelling is stored like a translation, so a city ICU cannot name is not
    // searched for again in that language.
    known_.emplace(std::move(key), name);
    return name;
}

}  // namespace quorvane::presentation
