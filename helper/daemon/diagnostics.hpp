#pragma once

// The "diagnostics" operation: the helper checks, one by one, what a
// connection needs (its own installation, the account service, the chosen
// gateway, the grant, the tunnel, DNS, the firewall) and answers with what
// it found, a one-sentence fix for each failure, and its recent events.
// It reads and probes; it changes nothing.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/api/transport.hpp"
#include "core/async/clock.hpp"
#include "core/async/task.hpp"
#include "core/controller/controller.hpp"
#include "core/records/diagnostics.hpp"
#include "core/records/protocol.hpp"
#include "core/records/settings.hpp"
#include "helper/events/event_ring.hpp"
#include "helper/firewall/app_scopes.hpp"
#include "helper/firewall/firewall.hpp"

namespace quorvane::helper {

// Where the checks look. Production passes the daemon's paths.
struct DiagnosticsPaths {
    std::filesystem::path installRoot;  // "/opt/quorvane"
    std::filesystem::path storageRoot;  // "/var/lib/quorvane"
    std::filesystem::path resolvConf;   // "/etc/resolv.conf"
};

// What the installation vouches for (from Info.plist at start-up).
struct TrustedDigests {
    std::string runtimeSHA256;
    std::string helperSHA256;
};

// Each check on its own; the daemon runs them all through Diagnostician.
namespace checks {

// Install root, Info.plist, owner.json and both executables: root's, not
// writable by others, digests as Info.plist says.
Check installation(const DiagnosticsPaths& paths, const TrustedDigests& digests);

// The account service: its host name resolves, and it answers over TLS
// with the configured trust (any HTTP status is an answer).
// The service's addresses as the helper itself looks them up; empty: the
// system's resolver.
using NameSource = std::function<std::vector<std::string>(const std::string& host)>;
Task<Check> service(const Settings& settings, HTTPTransport& transport, Executor blocking,
                    NameSource resolve = {});

// The gateway of the selected (or connected) location: when no tunnel runs
// through it, a probe of its port (TCP: a connection; UDP: a datagram, and
// whether the host refuses it).
Task<Check> gateway(const Snapshot& snapshot, Executor blocking);

// The grant held and when it ends.
Check grant(const Snapshot& snapshot, const std::optional<VPNConnection>& current, SystemTime now);

// A tunnel interface, and the routes through it, whenever one should run.
Check tunnel(const Snapshot& snapshot);

// Which resolvers are in force, and whether they are still the tunnel's.
Check dns(const Snapshot& snapshot, const DiagnosticsPaths& paths);

// The kill switch's block: `policy` is what the helper recorded as in
// force, `loaded` whether its table is still in the system (none: not
// known). A block the tunnel needs and does not have, or one recorded but
// gone from the system, fails.
Check firewall(const Snapshot& snapshot, const std::optional<FirewallPolicy>& policy,
               std::optional<bool> loaded);

// Split tunnelling: the mode, the chosen apps, the scopes matched now
// (`scopes`) and whether the block in force marks them.
Check split(const Snapshot& snapshot, const std::optional<FirewallPolicy>& policy,
            const std::vector<MatchedScope>& scopes);

}  // namespace checks

// The request service's view of the helper: "diagnostics" is answered here,
// every other command goes to the controller.
class Diagnostician final : public HelperProtocol {
public:
    struct Sources {
        Controller& controller;
        HelperProtocol& commands;  // the controller's endpoint
        EventRing& events;
        HTTPTransport& transport;
        Executor blocking;
        Clock& clock;
        Settings settings;
        DiagnosticsPaths paths;
        TrustedDigests digests;
        // The kill switch's recorded policy (read on the loop) and whether
        // its table is loaded (run on `blocking`); empty: no firewall.
        std::function<std::optional<FirewallPolicy>()> firewallPolicy{};
        std::function<bool()> firewallLoaded{};
        // How the helper resolves the service (run on `blocking`).
        checks::NameSource resolveService{};
        // The cgroups split tunnelling marks for the preferences (run on
        // `blocking`); empty: not available.
        std::function<std::vector<MatchedScope>(const Preferences&)> splitScopes{};
    };

    explicit Diagnostician(Sources sources) : sources_{std::move(sources)} {}

    Task<Reply> send(Command command) override;

    // The report as it is right now.
    Task<Diagnostics> run();

private:
    Sources sources_;
};

}  // namespace quorvane::helper
