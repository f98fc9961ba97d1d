/*
 * Reads the configuration text line by line and overrides the built-in defaults with what it
 * finds. Each key is one row of a table that pairs its name with a check and an assignment; the
 * parser looks up the row, runs the check and only then assigns. The first bad line throws, so a
 * caller gets complete settings or none.
 */
#include "core/records/settings.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <set>

#include "core/records/errors.hpp"

namespace quorvane {

namespace {

// Dropping '\r' lets files with Windows line ends parse. The result is a view into the caller's
// text, not a copy.
std::string_view trim(std::string_view text) {
    const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    while (!text.empty() && isSpace(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && isSpace(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

bool isLabelChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

// Lower-case DNS name: labels of letters, digits and hyphens joined by dots.
bool validDomain(std::string_view name) {
    if (name.empty() || name.size() > 253) {
        return false;
    }
    // The loop also runs when `start` equals the size, so a trailing dot is caught: for "a." the
    // second round starts at 2, finds an empty label and fails. The emptiness test must stay ahead
    // of front() and back().
    std::size_t start = 0;
    while (start <= name.size()) {
        const auto dot = std::min(name.find('.', start), name.size());
        const auto label = name.substr(start, dot - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-' ||
            !std::all_of(label.begin(), label.end(), isLabelChar)) {
            return false;
        }
        start = dot + 1;
    }
    return true;
}

// "host" or "host:port" of an https URL; hosts are names or IPv4 literals.
bool validAuthority(std::string_view authority) {
    const auto colon = authority.find(':');
    const auto host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
        const auto port = authority.substr(colon + 1);
        // The length and digit tests come first so that std::stoul cannot throw; a second colon
        // fails the digit test.
        if (port.empty() || port.size() > 5 ||
            !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
            std::stoul(std::string(port)) > 65535 || std::stoul(std::string(port)) == 0) {
            return false;
        }
    }
    return validDomain(host);
}

constexpr std::string_view https = "https://";

bool validApi(std::string_view url) {
    constexpr std::string_view path = "/api";
    // The size test matters because prefix and suffix can share a slash: the scheme followed by
    // just "api" has 11 characters and passes both tests, yet 11 - 8 - 4 would wrap around in the
    // substr below.
    if (!url.starts_with(https) || !url.ends_with(path) ||
        url.size() <= https.size() + path.size()) {
        return false;
    }
    return validAuthority(url.substr(https.size(), url.size() - https.size() - path.size()));
}

// A trailing slash or a path fails, as '/' is not a label character.
bool validWebsite(std::string_view url) {
    return url.starts_with(https) && validAuthority(url.substr(https.size()));
}

bool validPath(std::string_view path) {
    return path.starts_with('/') && path.find('\0') == std::string_view::npos;
}

bool validSwitch(std::string_view value) {
    return value == "on" || value == "off";
}

// `assign` does no checking of its own, so `valid` must have accepted the value first; "journal",
// for one, takes anything but "on" as off.
struct Key {
    std::string_view name;
    bool (*valid)(std::string_view);
    void (*assign)(Settings&, std::string_view);
};

constexpr std::array<Key, 6> keys{{
    {"api", validApi, [](Settings& s, std::string_view v) { s.api = std::string(v); }},
    {"website", validWebsite, [](Settings& s, std::string_view v) { s.website = std::string(v); }},
    {"gateway-domain", validDomain,
     [](Settings& s, std::string_view v) { s.gatewayDomain = std::string(v); }},
    {"ca-file", validPath, [](Settings& s, std::string_view v) { s.caFile = std::string(v); }},
    {"journal", validSwitch, [](Settings& s, std::string_view v) { s.journal = v == "on"; }},
    {"cgroup-root", validPath,
     [](Settings& s, std::string_view v) { s.cgroupRoot = std::string(v); }},
}};

[[noreturn]] void reject(std::size_t number, std::string_view line, std::string_view why) {
    throw ClientError("The configuration file has " + std::string(why) + " on line " +
                      std::to_string(number) + ": \"" + std::string(line) + "\".");
}

}  // namespace

Settings Settings::parse(std::string_view text) {
    Settings settings;
    std::set<std::string_view> seen;
    std::size_t number = 0;
    while (!text.empty()) {
        const auto end = std::min(text.find('\n'), text.size());
        const auto raw = text.substr(0, end);
        // Clamped because the last line may lack a newline: there `end` is already the size, and
        // end + 1 would overrun the text.
        text.remove_prefix(std::min(end + 1, text.size()));
        // Blank and comment lines count too, so the number matches what an editor shows.
        ++number;
        const auto line = trim(raw);
        if (line.empty() || line.front() == '#') {
            continue;
        }
        // Splits at the first '=', so a value may contain more of them. A '#' after the value is
        // part of it: "journal = on # x" is an invalid value.
        const auto equals = line.find('=');
        if (equals == std::string_view::npos) {
            reject(number, line, "a line that is not \"key = value\"");
        }
        const auto name = trim(line.substr(0, equals));
        const auto value = trim(line.substr(equals + 1));
        const auto key =
            std::find_if(keys.begin(), keys.end(), [&](const Key& k) { return k.name == name; });
        if (key == keys.end()) {
            reject(number, line, "an unknown key");
        }
        // Stores the table's name for the key. Repeats are refused even when both lines give the
        // same value.
        if (!seen.insert(key->name).second) {
            reject(number, line, "a repeated key");
        }
        if (!key->valid(value)) {
            reject(number, line, "an invalid value");
        }
        key->assign(settings, value);
    }
    return settings;
}

}  // namespace quorvane
