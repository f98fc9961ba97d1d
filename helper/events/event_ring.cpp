#include "helper/events/event_ring.hpp"

#include <algorithm>
#include <array>

namespace quorvane {

namespace {

constexpr std::string_view hidden = "[hidden]";
constexpr std::string_view address = "[address]";

// Shorter secrets would hide ordinary words in every line.
constexpr std::size_t shortestSecret = 6;
// Runs of token characters at least this long that hold a digit are taken
// for a token, a credential or a key, whoever produced them.
constexpr std::size_t shortestToken = 20;

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

bool isHex(char c) {
    return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool isTokenChar(char c) {
    return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '-' ||
           c == '+' || c == '=' || c == '~' || c == '/';
}

void replaceAll(std::string& text, std::string_view what, std::string_view with) {
    if (what.empty()) {
        return;
    }
    for (auto at = text.find(what); at != std::string::npos;
         at = text.find(what, at + with.size())) {
        text.replace(at, what.size(), with);
    }
}

// The length of a dotted quad starting at `i`, 0 when there is none.
std::size_t ipv4At(std::string_view text, std::size_t i) {
    std::size_t at = i;
    for (int part = 0; part < 4; ++part) {
        std::size_t digits = 0;
        while (at < text.size() && isDigit(text[at]) && digits < 3) {
            ++at;
            ++digits;
        }
        if (digits == 0) {
            return 0;
        }
        if (part < 3) {
            if (at >= text.size() || text[at] != '.') {
                return 0;
            }
            ++at;
        }
    }
    return at - i;
}

// The length of an IPv6 address starting at `i`: hex groups and colons with
// "::" or at least three colons (a time of day has two), 0 when none.
std::size_t ipv6At(std::string_view text, std::size_t i) {
    std::size_t at = i;
    std::size_t colons = 0;
    bool doubleColon = false;
    while (at < text.size() && (isHex(text[at]) || text[at] == ':' || text[at] == '.')) {
        if (text[at] == ':') {
            ++colons;
            if (at + 1 < text.size() && text[at + 1] == ':') {
                doubleColon = true;
            }
        }
        ++at;
    }
    if (colons >= 3 || (doubleColon && colons >= 2)) {
        return at - i;
    }
    return 0;
}

// Addresses and token-like runs, scanned once from the left.
std::string scrub(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const bool boundary = i == 0 || !isTokenChar(text[i - 1]);
        if (boundary) {
            if (const auto n = ipv6At(text, i); n > 0) {
                out += address;
                i += n;
                continue;
            }
            if (const auto n = ipv4At(text, i); n > 0) {
                out += address;
                i += n;
                continue;
            }
        }
        if (isTokenChar(text[i]) && boundary) {
            std::size_t end = i;
            bool digit = false;
            while (end < text.size() && isTokenChar(text[end])) {
                digit = digit || isDigit(text[end]);
                ++end;
            }
            const auto run = text.substr(i, end - i);
            if ((run.size() >= shortestToken && digit) || run.starts_with("dev_")) {
                out += hidden;
            } else {
                out += run;
            }
            i = end;
            continue;
        }
        out.push_back(text[i]);
        ++i;
    }
    return out;
}

// Control characters (the runtime's log may carry any byte) become spaces.
void flatten(std::string& text) {
    for (auto& c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
            c = ' ';
        }
    }
}

// Cuts at most `limit` bytes without splitting a UTF-8 sequence.
void cut(std::string& text, std::size_t limit) {
    if (text.size() <= limit) {
        return;
    }
    std::size_t at = limit;
    while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) {
        --at;
    }
    text.resize(at);
    text += "...";
}

}  // namespace

std::string redact(std::string_view text, const std::vector<std::string>& secrets) {
    std::string plain(text);
    // Longest first, so a secret that holds another is hidden whole.
    std::vector<std::string_view> ordered(secrets.begin(), secrets.end());
    std::sort(ordered.begin(), ordered.end(), [](auto a, auto b) { return a.size() > b.size(); });
    for (const auto secret : ordered) {
        replaceAll(plain, secret, hidden);
    }
    // Bounds the scan of an endless line; a token cut here is still long.
    cut(plain, 4 * maxEventText);
    auto out = scrub(plain);
    flatten(out);
    cut(out, maxEventText);
    return out;
}

EventRing::EventRing(Clock& clock, std::size_t capacity)
    : clock_{clock}, capacity_{std::max<std::size_t>(capacity, 1)} {}

void EventRing::record(std::string_view kind, std::string_view text) {
    const auto at = clock_.now();
    std::lock_guard lock{mutex_};
    Event event{.at = at, .kind = std::string(kind), .text = redact(text, secrets_)};
    if (journal_ != nullptr && (kind == eventKinds::state || kind == eventKinds::error)) {
        std::fprintf(journal_, "%s: %s\n", event.kind.c_str(), event.text.c_str());
        std::fflush(journal_);
    }
    if (events_.size() == capacity_) {
        events_.pop_front();
    }
    events_.push_back(std::move(event));
}

void EventRing::secret(std::string_view value) {
    if (value.size() < shortestSecret) {
        return;
    }
    std::lock_guard lock{mutex_};
    if (std::find(secrets_.begin(), secrets_.end(), value) != secrets_.end()) {
        return;
    }
    if (secrets_.size() == secretCapacity) {
        secrets_.erase(secrets_.begin());
    }
    secrets_.emplace_back(value);
}

std::vector<Event> EventRing::events() const {
    std::lock_guard lock{mutex_};
    return {events_.begin(), events_.end()};
}

void EventRing::journalTo(std::FILE* journal) {
    std::lock_guard lock{mutex_};
    journal_ = journal;
}

}  // namespace quorvane
