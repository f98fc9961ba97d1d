#include "helper/firewall/kill_switch.hpp"

#include <algorithm>
#include <boost/asio/redirect_error.hpp>
#include <fstream>
#include <sstream>

#include "core/async/phase_timing.hpp"
#include "core/records/errors.hpp"

namespace quorvane::helper {
namespace {

// An empty host means the URL gave none, and policyFor then adds no service endpoints. The port
// stays text for the resolver; portNumber checks it.
struct ServiceAddress {
    std::string host;
    std::string port;
};

// "https://host[:port]/path" and "https://[v6]:port/path".
ServiceAddress parseService(std::string_view url) {
    ServiceAddress out{.host = {}, .port = "443"};
    const auto scheme = url.find("://");
    if (scheme == std::string_view::npos) {
        return out;
    }
    auto rest = url.substr(scheme + 3);
    // The path is cut off before the search for '@', so an '@' in the path is not taken for the
    // end of user information.
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (const auto at = rest.rfind('@'); at != std::string_view::npos) {
        rest.remove_prefix(at + 1);
    }
    // Brackets keep the colons of an IPv6 address apart from the port's: "[::1]:8443" gives host
    // "::1" and leaves ":8443" for the port step below.
    if (rest.starts_with('[')) {
        const auto close = rest.find(']');
        if (close == std::string_view::npos) {
            return out;
        }
        out.host = std::string{rest.substr(1, close - 1)};
        rest.remove_prefix(close + 1);
    } else {
        const auto colon = rest.find(':');
        out.host = std::string{rest.substr(0, colon)};
        rest.remove_prefix(colon == std::string_view::npos ? rest.size() : colon);
    }
    // A bare trailing colon, as in "host:", keeps the default port.
    if (rest.starts_with(':') && rest.size() > 1) {
        out.port = std::string{rest.substr(1)};
    }
    return out;
}

std::optional<std::uint16_t> portNumber(const std::string& text) {
    // At most five digits reach stoul, so it cannot throw, and signs or spaces it would accept are
    // refused here. "70000" passes this test and fails the range test below.
    if (text.empty() || text.size() > 5 ||
        text.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
    }
    const auto value = std::stoul(text);
    if (value == 0 || value > 65535) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

// A scope suffix ("fe80::1%eth0") has no place in a rule.
std::string withoutScope(const std::string& address) {
    return address.substr(0, address.find('%'));
}

}  // namespace

std::vector<std::string> systemResolvers(const std::filesystem::path& resolvConf,
                                         const std::filesystem::path& upstream) {
    const auto read = [](const std::filesystem::path& path) {
        std::ifstream file{path};
        std::stringstream text;
        text << file.rdbuf();
        return nameservers(text.str());
    };
    const auto loopback = [](const std::string& address) {
        return address.starts_with("127.") || address == "::1";
    };
    auto servers = read(resolvConf);
    if (servers.empty() || !std::all_of(servers.begin(), servers.end(), loopback)) {
        return servers;
    }
    auto behind = read(upstream);
    std::erase_if(behind, loopback);
    return behind.empty() ? servers : behind;
}

std::vector<std::string> nameservers(std::string_view text) {
    std::vector<std::string> out;
    std::istringstream lines{std::string{text}};
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words{line};
        std::string keyword;
        std::string address;
        // Only the first two words count: a line starting with "#" has another keyword, and text
        // after the address is ignored.
        if (words >> keyword >> address && keyword == "nameserver") {
            address = withoutScope(address);
            if (isIPAddress(address) && std::find(out.begin(), out.end(), address) == out.end()) {
                out.push_back(address);
            }
        }
    }
    return out;
}

KillSwitch::KillSwitch(Executor blocking, Firewall& firewall, SystemJournal& journal,
                       KillSwitchOptions options, std::shared_ptr<ServiceNames> names,
                       EventRecorder& events)
    : blocking_{std::move(blocking)},
      firewall_{firewall},
      journal_{journal},
      options_{std::move(options)},
      names_{std::move(names)},
      events_{events} {}

std::string describe(const FirewallPolicy& policy) {
    std::string text = policy.lockdown && !policy.gateway ? "lockdown block" : "blocking";
    text += " outside the tunnel; allowed: ";
    if (policy.gateway) {
        text += "gateway " + policy.gateway->address + " " + policy.gateway->protocol + "/" +
                std::to_string(policy.gateway->port) + ", ";
    }
    text += std::to_string(policy.service.size()) + " account service address(es), ";
    text += policy.systemResolvers.empty() ? "DNS through the tunnel only"
                                           : "the helper's DNS to the system's resolvers";
    text += policy.tunnelInterface ? ", the tunnel's interface" : ", no tunnel interface";
    text += policy.allowLAN ? ", the local network" : ", no local network";
    if (policy.split) {
        text += "; split tunnelling (" + policy.split->mode + ") marks " +
                std::to_string(policy.split->cgroups.size()) + " cgroup(s)";
    }
    return text;
}

FirewallPolicy KillSwitch::policyFor(const Preferences& preferences,
                                     const VPNConnection* grant) const {
    FirewallPolicy policy;
    policy.allowLAN = preferences.allowLAN;
    policy.lockdown = preferences.blockWhenDisconnected;
    policy.tunnelResolvers = options_.tunnelResolvers;
    if (grant != nullptr) {
        const auto& node = grant->node;
        const bool usable = node && node->address && isIPAddress(*node->address) &&
                            node->port > 0 && node->port <= 65535 &&
                            (node->protocol == "udp" || node->protocol == "tcp");
        if (!usable) {
            throw ClientError{std::string{gatewayUnusable}};
        }
        policy.gateway = Endpoint{.address = *node->address,
                                  .port = static_cast<std::uint16_t>(node->port),
                                  .protocol = node->protocol};
    }
    policy.localSubnets =
        options_.localSubnets ? options_.localSubnets() : std::vector<LocalSubnet>{};
    const auto service = parseService(options_.serviceURL);
    const bool serviceByName = !service.host.empty() && !isIPAddress(service.host);
    if (const auto port = portNumber(service.port); port && !service.host.empty()) {
        for (const auto& address : names_->known(withoutScope(service.host)).addresses) {
            if (isIPAddress(address)) {
                policy.service.push_back(
                    Endpoint{.address = withoutScope(address), .port = *port, .protocol = "tcp"});
            }
        }
    }
    // Until the grant is in hand the service's name may have to be looked
    // up, by the helper's own marked sockets only; afterwards DNS goes
    // through the tunnel only.
    if (grant == nullptr && serviceByName) {
        policy.systemResolvers = systemResolvers(options_.resolvConf);
    }
    if (grant == nullptr) {
        // Before a tunnel's DNS replaces them.
        if (auto system = systemResolvers(options_.resolvConf); !system.empty()) {
            systemDns_ = std::move(system);
        }
    }
    policy.split = splitFor(preferences);
    return policy;
}

std::optional<SplitPolicy> KillSwitch::splitFor(const Preferences& preferences) const {
    if (preferences.splitMode == SplitMode::off || !options_.splitCgroups) {
        return std::nullopt;
    }
    SplitPolicy split;
    split.mode = std::string{splitModeName(preferences.splitMode)};
    split.cgroups = options_.splitCgroups(preferences);
    if (options_.outsideRoute) {
        split.outside = options_.outsideRoute();
    }
    split.resolvers = systemDns_;
    return split;
}

std::vector<std::string> lookupResolvers(const std::string& serviceURL,
                                         const std::filesystem::path& resolvConf) {
    const auto host = parseService(serviceURL).host;
    if (host.empty() || isIPAddress(host)) {
        return {};
    }
    return systemResolvers(resolvConf);
}

Task<void> KillSwitch::put(FirewallPolicy policy, std::optional<Intent> intent) {
    const auto previous = journal_.entries().firewall;
    const auto previousIntent = journal_.entries().intent;
    try {
        journal_.recordBlock(policy, intent.value_or(previousIntent));
    } catch (const JournalError&) {
        throw ClientError{std::string{firewallFailed}};
    }
    std::exception_ptr failure;
    // Only pointers cross to the pool: the policy lives in this frame until
    // the load has ended, and GCC 12 mishandles heavier captures there.
    const FirewallPolicy* chosen = &policy;
    auto load = [this, chosen] { firewall_.apply(*chosen); };
    try {
        co_await offload(blocking_, std::move(load));
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        events_.record(eventKinds::firewall, describe(policy));
        co_return;
    }
    // The load is one transaction: what was in force still is, and the
    // journal says so again.
    try {
        if (previous) {
            journal_.recordBlock(*previous, previousIntent);
        } else {
            journal_.recordIntent(previousIntent);
            journal_.strikeFirewall();
        }
    } catch (const JournalError&) {
        // The entry that stays only makes the next restoration lift more.
    }
    std::string detail = "the firewall could not be changed";
    try {
        std::rethrow_exception(failure);
    } catch (const FirewallError& e) {
        detail += ": " + e.detail();
    } catch (...) {
    }
    events_.record(eventKinds::firewall, detail);
    throw ClientError{std::string{firewallFailed}};
}

// If the unload throws, the strike is not reached and the journal entry stays for a later attempt.
Task<void> KillSwitch::lift() {
    auto unload = [this] { firewall_.lift(); };
    co_await offload(blocking_, std::move(unload));
    journal_.strikeFirewall();
    events_.record(eventKinds::firewall, "block lifted: traffic flows outside the tunnel again");
}

// A change of the rules, once begun, runs to its end even when the caller
// is cancelled: an nft still loading on the pool while the caller goes on to
// lift would race it.
template <class Body>
Task<void> KillSwitch::shielded(Body body) {
    const auto executor = co_await asio::this_coro::executor;
    co_await asio::co_spawn(
        executor, oneAtATime(std::move(body)),
        asio::bind_cancellation_slot(asio::cancellation_slot{}, asio::use_awaitable));
}

// Every caller is on the loop: a flag and a timer that is never due, whose
// cancel wakes whoever waits for a turn, are the whole queue.
template <class Body>
Task<void> KillSwitch::oneAtATime(Body body) {
    if (!turn_) {
        turn_ = std::make_unique<asio::steady_timer>(co_await asio::this_coro::executor,
                                                     asio::steady_timer::time_point::max());
    }
    while (busy_) {
        boost::system::error_code woken;
        co_await turn_->async_wait(asio::redirect_error(asio::use_awaitable, woken));
    }
    busy_ = true;
    std::exception_ptr failure;
    try {
        co_await body();
    } catch (...) {
        failure = std::current_exception();
    }
    busy_ = false;
    turn_->cancel();
    if (failure) {
        std::rethrow_exception(failure);
    }
}

Task<void> KillSwitch::hold(const Preferences& preferences, const VPNConnection* grant,
                            const std::string& node) {
    const std::optional<VPNConnection> copy =
        grant != nullptr ? std::optional<VPNConnection>{*grant} : std::nullopt;
    Intent intent{.tunnel = node, .lockdown = preferences.blockWhenDisconnected};
    auto body = [this, chosen = preferences, copy, intent]() {
        return holdNow(chosen, copy, intent);
    };
    co_await shielded(std::move(body));
}

Task<void> KillSwitch::holdNow(Preferences chosen, std::optional<VPNConnection> copy,
                               std::optional<Intent> intent) {
    const phases::Timer phase{"firewall-hold"};
    split_ = chosen;
    if (!copy) {
        // No grant, no tunnel: whatever still runs is on its way out.
        forgetTunnel();
    }
    const Preferences* wanted = &chosen;
    const VPNConnection* held = copy ? &*copy : nullptr;
    // Reading the interfaces and the resolver file: off the loop.
    auto build = [this, wanted, held] { return policyFor(*wanted, held); };
    auto first = build;
    auto policy = co_await offload(blocking_, std::move(first));
    if (copy) {
        policy.tunnelInterface = tunnel_;
    }
    co_await put(policy, intent);
    if (copy || policy.systemResolvers.empty()) {
        co_return;
    }
    // The service's addresses past their time to live: looked up now that
    // the block lets the helper's own lookups out (the rules in force a
    // moment ago may have sent DNS only into a tunnel that is gone), and
    // the block follows the answer.
    const auto host = withoutScope(parseService(options_.serviceURL).host);
    if (names_->known(host).fresh) {
        co_return;
    }
    auto lookup = [this, host] { (void)names_->resolve(host); };
    co_await offload(blocking_, std::move(lookup));
    auto again = co_await offload(blocking_, std::move(build));
    if (again != policy) {
        co_await put(std::move(again), std::move(intent));
    }
}

void KillSwitch::forgetTunnel() {
    tunnel_.reset();
    names_->setTunnelUp(false);
}

Task<void> KillSwitch::reload(std::optional<std::string> tunnel, bool subnetsOnly) {
    auto policy = firewall_.inForce();
    if (!subnetsOnly) {
        tunnel_ = tunnel;
        names_->setTunnelUp(tunnel.has_value());
        // Only the grant's block names a tunnel.
        if (!policy || !policy->gateway || policy->tunnelInterface == tunnel) {
            co_return;
        }
        policy->tunnelInterface = std::move(tunnel);
    } else {
        if (!policy) {
            co_return;
        }
        auto read = [this] {
            return options_.localSubnets ? options_.localSubnets() : std::vector<LocalSubnet>{};
        };
        auto subnets = co_await offload(blocking_, std::move(read));
        if (subnets == policy->localSubnets) {
            co_return;
        }
        policy->localSubnets = std::move(subnets);
    }
    co_await put(std::move(*policy));
}

// The block in force with the split tunnelling of `preferences` (none: the
// choices as they were, the cgroups read again).
Task<void> KillSwitch::resplit(std::optional<Preferences> preferences) {
    if (preferences) {
        split_ = *preferences;
    }
    auto policy = firewall_.inForce();
    if (!policy) {
        co_return;
    }
    const Preferences* chosen = &split_;
    auto build = [this, chosen] { return splitFor(*chosen); };
    auto split = co_await offload(blocking_, std::move(build));
    if (split == policy->split) {
        co_return;
    }
    policy->split = std::move(split);
    co_await put(std::move(*policy));
}

Task<void> KillSwitch::preferencesChanged(const Preferences& preferences) {
    auto body = [this, chosen = preferences]() { return resplit(chosen); };
    co_await shielded(std::move(body));
}

Task<void> KillSwitch::scopesChanged() {
    auto body = [this]() { return resplit(std::nullopt); };
    co_await shielded(std::move(body));
}

Task<void> KillSwitch::tunnelOpened(std::optional<std::string> name) {
    auto body = [this, name]() { return reload(name, false); };
    co_await shielded(std::move(body));
}

Task<void> KillSwitch::addressesChanged() {
    auto body = [this]() { return reload(std::nullopt, true); };
    co_await shielded(std::move(body));
}

void KillSwitch::forget(const Preferences& preferences) {
    try {
        journal_.recordIntent(
            Intent{.tunnel = std::nullopt, .lockdown = preferences.blockWhenDisconnected});
    } catch (const JournalError&) {
        // The release writes it again.
    }
}

Task<void> KillSwitch::release(const Preferences& preferences) {
    const Preferences chosen = preferences;
    try {
        // The wish first: a crash before the rules change must not bring a
        // tunnel back that the user ended.
        forget(chosen);
        if (chosen.blockWhenDisconnected) {
            auto body = [this, chosen]() { return holdNow(chosen, std::nullopt, std::nullopt); };
            co_await shielded(std::move(body));
        } else if (journal_.entries().firewall || firewall_.inForce()) {
            forgetTunnel();
            auto body = [this]() { return lift(); };
            co_await shielded(std::move(body));
        }
    } catch (...) {
        // Nothing the user can do about it here; the journal keeps what is
        // in force for the next restoration.
    }
}

// This is the journal's view, not the kernel's: during a load it already shows the new policy.
std::optional<FirewallPolicy> KillSwitch::recorded() const {
    return journal_.entries().firewall;
}

Task<void> KillSwitch::restore() {
    forgetTunnel();
    try {
        journal_.recordIntent(Intent{});
        auto body = [this]() { return lift(); };
        co_await shielded(std::move(body));
    } catch (...) {
    }
}

}  // namespace quorvane::helper
