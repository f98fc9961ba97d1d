#include "helper/firewall/nftables_firewall.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <thread>

#include "core/system/spawn.hpp"
#include "core/system/unique_fd.hpp"
#include "helper/store/atomic_file.hpp"

namespace quorvane::helper {
namespace {

// What nft prints is for the diagnostics only; a page of it is plenty.
constexpr std::size_t outputLimit = 16 * 1024;
constexpr auto toolDeadline = std::chrono::seconds{20};

// Private, link-local and multicast ranges: printers, NAS, casting.
constexpr std::array<const char*, 6> lan4{"10.0.0.0/8",     "172.16.0.0/12", "192.168.0.0/16",
                                          "169.254.0.0/16", "224.0.0.0/4",   "255.255.255.255"};
constexpr std::array<const char*, 3> lan6{"fe80::/10", "fc00::/7", "ff00::/8"};

struct ToolResult {
    int status = -1;  // exit status, -1 when it could not run or was killed
    std::string output;
};

// Runs `argv` with standard output and error captured; never throws.
ToolResult runTool(const std::vector<std::string>& argv) {
    ToolResult result;
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        result.output = "pipe failed";
        return result;
    }
    UniqueFd readEnd{pipeFds[0]};
    UniqueFd writeEnd{pipeFds[1]};
    const pid_t pid =
        spawnChild(argv, {.environment = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C"},
                          .output = writeEnd.get()});
    const int error = errno;
    writeEnd = UniqueFd{};
    if (pid < 0) {
        result.output = argv[0] + ": " + std::strerror(error);
        return result;
    }
    const auto deadline = std::chrono::steady_clock::now() + toolDeadline;
    char buffer[4096];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            ::kill(pid, SIGKILL);
            result.output += "\n(timed out)";
            break;
        }
        pollfd p{readEnd.get(), POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            continue;
        }
        const ssize_t n = ::read(readEnd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        if (result.output.size() < outputLimit) {
            result.output.append(buffer, static_cast<std::size_t>(n));
        }
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

std::string joined(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& item : items) {
        out += (out.empty() ? "" : ", ") + item;
    }
    return out;
}

template <std::size_t N>
std::string joined(const std::array<const char*, N>& items) {
    return joined(std::vector<std::string>(items.begin(), items.end()));
}

// "ip" or "ip6" for the address, which has been checked to be one.
const char* family(const std::string& address) {
    return isIPv6Address(address) ? "ip6" : "ip";
}

void addressRule(std::string& out, const std::string& address, const char* direction,
                 const std::string& tail) {
    out +=
        std::string("    ") + family(address) + " " + direction + " " + address + " " + tail + "\n";
}

// Every address is checked before it is written: a policy never becomes
// rule text from anything but numbers.
void requireAddresses(const FirewallPolicy& policy) {
    auto check = [](const std::string& address) {
        if (!isIPAddress(address)) {
            throw FirewallError{std::string{firewallFailed}, "not an address: " + address};
        }
    };
    auto checkEndpoint = [&](const Endpoint& endpoint) {
        check(endpoint.address);
        if (endpoint.port == 0 || (endpoint.protocol != "udp" && endpoint.protocol != "tcp")) {
            throw FirewallError{std::string{firewallFailed}, "bad endpoint " + endpoint.address};
        }
    };
    if (policy.gateway) {
        checkEndpoint(*policy.gateway);
    }
    for (const auto& endpoint : policy.service) {
        checkEndpoint(endpoint);
    }
    for (const auto& address : policy.systemResolvers) {
        check(address);
    }
    for (const auto& address : policy.tunnelResolvers) {
        check(address);
    }
}

}  // namespace

NftablesFirewall::NftablesFirewall(NftablesOptions options) : options_{std::move(options)} {}

std::string NftablesFirewall::liftText() {
    // Declaring the table first makes the delete succeed whether or not it
    // exists, in the same transaction.
    return std::string("table inet ") + table + "\ndelete table inet " + table + "\n";
}

std::string NftablesFirewall::rulesetText(const FirewallPolicy& policy) {
    requireAddresses(policy);
    std::string out = liftText();
    out += std::string("table inet ") + table + " {\n";

    // DNS is judged before anything else may accept it: through the
    // tunnel only to the tunnel's resolvers, outside it only to the
    // system's while the service is being found.
    out += "  chain dns {\n";
    for (const auto& address : policy.tunnelResolvers) {
        addressRule(out, address, "daddr", "oifname \"tun*\" accept");
    }
    std::vector<std::string> users;
    for (const auto uid : policy.resolverUsers) {
        users.push_back(std::to_string(uid));
    }
    for (const auto& address : policy.systemResolvers) {
        if (!users.empty()) {
            addressRule(out, address, "daddr", "meta skuid { " + joined(users) + " } accept");
        }
    }
    out += "    counter drop\n  }\n";

    out +=
        "  chain output {\n"
        "    type filter hook output priority filter - 10; policy drop;\n"
        "    oifname \"lo\" accept\n"
        "    meta l4proto { tcp, udp } th dport { 53, 853 } jump dns\n"
        "    oifname \"tun*\" accept\n";
    if (policy.gateway) {
        addressRule(out, policy.gateway->address, "daddr",
                    policy.gateway->protocol + " dport " + std::to_string(policy.gateway->port) +
                        " accept");
    }
    for (const auto& endpoint : policy.service) {
        addressRule(out, endpoint.address, "daddr",
                    endpoint.protocol + " dport " + std::to_string(endpoint.port) + " accept");
    }
    out +=
        "    udp sport 68 udp dport 67 accept\n"
        "    udp sport 546 udp dport 547 accept\n"
        "    icmpv6 type { nd-neighbor-solicit, nd-neighbor-advert, nd-router-solicit } "
        "accept\n";
    if (policy.allowLAN) {
        out += "    ip daddr { " + joined(lan4) + " } accept\n";
        out += "    ip6 daddr { " + joined(lan6) + " } accept\n";
    }
    out += "    counter\n  }\n";

    out +=
        "  chain input {\n"
        "    type filter hook input priority filter - 10; policy drop;\n"
        "    iifname \"lo\" accept\n"
        "    ct state established,related accept\n"
        "    iifname \"tun*\" accept\n"
        "    udp sport 67 udp dport 68 accept\n"
        "    udp sport 547 udp dport 546 accept\n"
        "    icmpv6 type { nd-neighbor-solicit, nd-neighbor-advert, nd-router-advert, "
        "nd-redirect } accept\n";
    if (policy.allowLAN) {
        out += "    ip saddr { " + joined(lan4) + " } accept\n";
        out += "    ip6 saddr { " + joined(lan6) + " } accept\n";
    }
    out += "    counter\n  }\n";

    // Nothing is forwarded around the tunnel either (containers, shared
    // connections).
    out +=
        "  chain forward {\n"
        "    type filter hook forward priority filter - 10; policy drop;\n"
        "    oifname \"tun*\" accept\n"
        "    iifname \"tun*\" ct state established,related accept\n"
        "  }\n";
    out += "}\n";
    return out;
}

void NftablesFirewall::load(const std::string& text) {
    const auto directory = options_.rulesFile.parent_path();
    const auto name = options_.rulesFile.filename().string();
    try {
        // Only the nft run below reads it; after a restart the journal,
        // not this file, says what was in force.
        writeAtomically(directory, name, "." + name + ".", text, 0600, Durability::transient);
    } catch (const std::exception& e) {
        throw FirewallError{std::string{firewallFailed}, e.what()};
    }
    if (::access(options_.nft.c_str(), X_OK) != 0) {
        throw FirewallError{std::string{firewallFailed},
                            options_.nft.string() + " is missing: install nftables"};
    }
    const auto result = runTool({options_.nft.string(), "-f", options_.rulesFile.string()});
    if (result.status != 0) {
        throw FirewallError{std::string{firewallFailed}, result.output};
    }
}

void NftablesFirewall::apply(const FirewallPolicy& policy) {
    load(rulesetText(policy));
    current_ = policy;
}

void NftablesFirewall::lift() {
    load(liftText());
    current_.reset();
}

bool NftablesFirewall::loaded() const {
    return runTool({options_.nft.string(), "list", "table", "inet", table}).status == 0;
}

}  // namespace quorvane::helper
