/*
 * Builds the state a sandbox starts from, out of the state file or the options, and holds the
 * helpers that later read and change it. A login is judged at the moment it is tried, against the
 * grant, its device and the plan flags, so revoking a device takes effect without touching its
 * grants. mintCodes writes its change to the state file itself, whereas forgetTokens and
 * releaseGrants change memory only and leave the save to their caller.
 */
#include "sandbox/service.hpp"

#include <algorithm>

#include "sandbox/pki.hpp"

namespace quorvane::sandbox {
namespace {

namespace chr = std::chrono;

// Takes one byte, two hex digits, per character, so the loop needs 16 digits from randomHex(8).
// The byte "2a" is 42, 42 % 32 is 10, and alphabet[10] is 'L'. As 256 is a multiple of 32, every
// character is equally likely; the alphabet must keep exactly 32 entries for that.
std::string makeCode() {
    static const char* alphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    std::string hex = randomHex(8);
    std::string code = "QRV-";
    for (std::size_t i = 0; i < 8; ++i) {
        if (i == 4) {
            code += '-';
        }
        auto nibbles = static_cast<std::size_t>(std::stoul(hex.substr(i * 2, 2), nullptr, 16));
        code += alphabet[nibbles % 32];
    }
    return code;
}

}  // namespace

std::vector<NodeOptions> defaultNodes() {
    return {
        NodeOptions{.id = "ams-1",
                    .locationId = "nl-ams",
                    .name = "Amsterdam",
                    .country = "Netherlands",
                    .countryCode = "NL",
                    .region = "North Holland",
                    .label = "ams1",
                    .port = 1194,
                    .protocol = "udp",
                    .address = "10.77.1.2"},
        NodeOptions{.id = "fra-1",
                    .locationId = "de-fra",
                    .name = "Frankfurt",
                    .country = "Germany",
                    .countryCode = "DE",
                    .region = "Hesse",
                    .label = "fra1",
                    .port = 443,
                    .protocol = "tcp",
                    .address = "10.77.2.2"},
    };
}

std::string nodeHostname(const NodeOptions& node, const std::string& domain) {
    return node.label + ".vpn." + domain;
}

DnsZone sandboxZone(const std::string& domain, const std::vector<NodeOptions>& nodes,
                    const std::string& serviceAddress, const std::string& pageAddress,
                    std::uint32_t ttl) {
    DnsZone zone{domain, {}, ttl};
    zone.addresses["api." + domain] = {serviceAddress};
    zone.addresses["www." + domain] = {serviceAddress};
    zone.addresses["page." + domain] = {pageAddress};
    for (const auto& node : nodes) {
        // A node without an address gets no name in the zone.
        if (node.address) {
            zone.addresses[nodeHostname(node, domain)] = {*node.address};
        }
    }
    return zone;
}

Service::Service(Options options, const Clock& clock)
    : options_(std::move(options)), clock_(clock) {
    // An existing state file wins over the options: a restart keeps the saved codes and mints none
    // of the initial ones.
    if (options_.stateFile && std::filesystem::exists(*options_.stateFile)) {
        load();
    } else {
        for (const auto& node : options_.nodes) {
            state_.available[node.id] = node.available;
        }
        // Saves too, so a configured state file is written here even when the count is zero.
        mintCodes(options_.initialCodes);
    }
}

Millis Service::now() const {
    return chr::duration_cast<chr::milliseconds>(clock_.now().time_since_epoch()).count();
}

std::string Service::hostname(const NodeOptions& node) const {
    return nodeHostname(node, options_.domain);
}

std::vector<std::string> Service::mintCodes(int count) {
    std::vector<std::string> made;
    for (int i = 0; i < count; ++i) {
        state_.codes.push_back({makeCode(), std::nullopt});
        made.push_back(state_.codes.back().code);
    }
    save();
    return made;
}

std::vector<std::string> Service::unusedCodes() const {
    std::vector<std::string> out;
    for (const auto& code : state_.codes) {
        if (!code.deviceId) {
            out.push_back(code.code);
        }
    }
    return out;
}

std::optional<Fault> Service::takeFault() {
    // Copied out before the reset, so one fault affects one request only.
    auto fault = fault_;
    fault_.reset();
    return fault;
}

bool Service::checkLogin(const std::string& nodeId, const std::string& username,
                         const std::string& credential) {
    bool accepted = false;
    for (const auto& grant : state_.grants) {
        if (grant.nodeId == nodeId && grant.username == username &&
            grant.credential == credential &&
            state_.grantState(grant, now(), releaseWindow()) == "ready") {
            // A ready grant is not enough: its device must still be on record and not revoked, and
            // the account active and not suspended.
            auto device = state_.devices.find(grant.deviceId);
            accepted = device != state_.devices.end() && !device->second.revoked && state_.active &&
                       !state_.suspended;
        }
    }
    // Refused attempts are logged as well.
    logins_.push_back({nodeId, username, accepted});
    return accepted;
}

void Service::forgetTokens(const std::string& deviceId) {
    std::erase_if(state_.accessTokens,
                  [&](const auto& e) { return e.second.deviceId == deviceId; });
    std::erase_if(state_.refreshTokens, [&](const auto& e) { return e.second == deviceId; });
}

void Service::releaseGrants(const std::string& deviceId) {
    for (auto& grant : state_.grants) {
        // A grant released earlier keeps its first release time, so a repeated call does not move
        // it.
        if (grant.deviceId == deviceId && !grant.releasedAt) {
            grant.releasedAt = now();
        }
    }
}

bool Service::available(const NodeOptions& node) const {
    auto it = state_.available.find(node.id);
    // The state's entry overrides the node's configured default.
    return it == state_.available.end() ? node.available : it->second;
}

const NodeOptions* Service::findNode(const std::string& id) const {
    for (const auto& node : options_.nodes) {
        if (node.id == id) {
            return &node;
        }
    }
    return nullptr;
}

// The pointer leads into state_.grants, so writing through it changes the service's state; null
// means no such connection.
Grant* Service::findGrant(const std::string& connectionId) {
    for (auto& grant : state_.grants) {
        if (grant.connectionId == connectionId) {
            return &grant;
        }
    }
    return nullptr;
}

void Service::save() const {
    if (!options_.stateFile) {
        return;
    }
    // The replace handler puts a substitute character for invalid UTF-8, where the default one
    // would throw and stop the save.
    writeFileAtomically(*options_.stateFile,
                        state_.toJson(now(), releaseWindow())
                            .dump(2, ' ', false, nlohmann::json::error_handler_t::replace),
                        0600);
}

void Service::load() {
    // Malformed JSON throws out of the constructor, so a damaged file is not silently replaced by
    // fresh state.
    state_ = SandboxState::fromJson(nlohmann::json::parse(readFile(*options_.stateFile)));
    // The file speaks for the nodes this sandbox offers, no others.
    std::map<std::string, bool> available;
    // A node added to the options since the last save takes its configured default, and a saved
    // node no longer offered is dropped.
    for (const auto& node : options_.nodes) {
        auto saved = state_.available.find(node.id);
        available[node.id] = saved == state_.available.end() ? node.available : saved->second;
    }
    state_.available = std::move(available);
}

}  // namespace quorvane::sandbox
