#include "helper/daemon/daemon.hpp"

#include <signal.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/system/system_error.hpp>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <random>
#include <system_error>

#include "core/api/api_client.hpp"
#include "core/api/transport.hpp"
#include "core/controller/controller.hpp"
#include "core/records/errors.hpp"
#include "core/records/product.hpp"
#include "helper/daemon/diagnostics.hpp"
#include "helper/daemon/install_checks.hpp"
#include "helper/daemon/listener.hpp"
#include "helper/daemon/network_watch.hpp"
#include "helper/daemon/process_memory.hpp"
#include "helper/daemon/start_up.hpp"
#include "helper/dns/vpn_dns.hpp"
#include "helper/engine/openvpn_engine.hpp"
#include "helper/engine/private_directory.hpp"
#include "helper/events/event_ring.hpp"
#include "helper/firewall/app_scopes.hpp"
#include "helper/firewall/kill_switch.hpp"
#include "helper/firewall/restore.hpp"
#include "helper/firewall/split_routing.hpp"
#include "helper/firewall/system_firewall.hpp"
#include "helper/firewall/system_journal.hpp"
#include "helper/store/secure_store.hpp"

namespace quorvane::helper {

using namespace asio::experimental::awaitable_operators;

DaemonPaths DaemonPaths::production() {
    return {.installRoot = "/opt/quorvane",
            .storageRoot = "/var/lib/quorvane",
            .socket = "/run/quorvane/helper.sock",
            .settingsFile = "/etc/quorvane/quorvane.conf",
            .resolvConf = "/etc/resolv.conf"};
}

Task<void> maintain(ControllerHooks hooks, Clock& clock) {
    if (hooks.resume) {
        co_await hooks.resume();
    } else if (!hooks.restore || !co_await hooks.restore()) {
        Command refresh{.operation = std::string{operations::refresh}};
        (void)co_await hooks.execute.send(std::move(refresh));
    }
    for (;;) {
        if ((co_await asio::this_coro::cancellation_state).cancelled() !=
            asio::cancellation_type::none) {
            co_return;
        }
        try {
            if (hooks.maintenanceRequested) {
                // Named first: GCC 12 mishandles temporaries in a co_await
                // expression.
                auto period = clock.sleep(maintenancePeriod);
                auto requested = hooks.maintenanceRequested();
                co_await (std::move(period) || std::move(requested));
            } else {
                co_await clock.sleep(maintenancePeriod);
            }
        } catch (const boost::system::system_error&) {
            // Interrupted: not a reason to skip the tick, unless cancelled.
        }
        // An interrupted wait is not a reason to skip the tick; a cancelled
        // task ends here, whichever of the two waits noticed the cancel.
        if ((co_await asio::this_coro::cancellation_state).cancelled() !=
            asio::cancellation_type::none) {
            co_return;
        }
        co_await hooks.tick();
        if (hooks.afterTick) {
            co_await hooks.afterTick();
        }
    }
}

namespace {

struct Installation {
    SigningMetadata signing;
    uid_t owner = 0;
    Settings settings;
};

// The installation checks of start-up, in their order.
Installation checkInstallation(const DaemonPaths& paths) {
    if (::geteuid() != 0) {
        throw ClientError{std::string{notRootMessage}};
    }
    SecureStore::validate(paths.installRoot, 0, true);
    Installation installation;
    installation.signing = parseSigningMetadata(
        SecureStore::rootData(paths.installRoot / "Info.plist", SecureStore::propertyListLimit));
    const auto ownerFile = paths.storageRoot / "owner.json";
    SecureStore::validate(ownerFile, 0, false);
    installation.owner =
        parseOwner(SecureStore::rootData(ownerFile, SecureStore::propertyListLimit),
                   readLoginUids(paths.loginDefs));
    installation.settings = loadSettings(paths.settingsFile);
    return installation;
}

// Also what the engine calls when a tunnel ends.
void clearStaleDNS(const DaemonPaths& paths, EventRecorder& events) {
    const auto record = paths.storageRoot / "dns.json";
    std::error_code ignored;
    if (!std::filesystem::exists(record, ignored)) {
        return;  // nothing installed: nothing to undo, nothing to tell
    }
    try {
        VPNDNS dns{
            DNSLocations{.record = record, .resolvConf = paths.resolvConf, .busAddress = {}}};
        events.record(eventKinds::dns, dns.remove() ? "tunnel DNS removed, the system's own back"
                                                    : "tunnel DNS could not be removed yet");
    } catch (const std::exception& error) {
        // A failed clean-up must not keep the helper from starting.
        events.record(eventKinds::dns, std::string{"tunnel DNS removal failed: "} + error.what());
    }
}

std::filesystem::path cgroupRootOf(const Settings& settings) {
    return settings.cgroupRoot.empty() ? std::filesystem::path{nftCgroupBase}
                                       : std::filesystem::path{settings.cgroupRoot};
}

// `quorvanectl run`: the asking process (the command line itself, which
// then runs the user's command) goes into a cgroup of its own, and the
// block in force marks it before the answer, so the command's first packet
// already takes its way.
Task<Reply> placeRun(Controller& controller, KillSwitch& killSwitch, EventRecorder& events,
                     std::filesystem::path cgroups, std::optional<std::string> splitProblem,
                     Command command, PeerIds peer) {
    auto refuse = [&controller](std::string sentence) {
        return Reply{.ok = false, .snapshot = controller.status(), .error = std::move(sentence)};
    };
    const std::string route = command.route.value_or("");
    if (route != "bypass" && route != "tunnel") {
        co_return refuse(std::string{splitTexts::runRoute});
    }
    if (splitProblem) {
        co_return refuse(*splitProblem);
    }
    if (route == "bypass" && controller.status().preferences.splitMode == SplitMode::off) {
        co_return refuse(std::string{splitTexts::runOff});
    }
    try {
        // The very process the listener checked, and still the caller's.
        const auto scope = placeInRunScope(cgroups, route, peer.pid, peer.uid);
        events.record(eventKinds::helper, "process " + std::to_string(peer.pid) + " placed in " +
                                              scope.filename().string());
    } catch (const std::exception& error) {
        events.record(eventKinds::helper, std::string{"run: "} + error.what());
        co_return refuse(std::string{splitTexts::runCgroup});
    }
    try {
        co_await killSwitch.scopesChanged();
    } catch (const std::exception&) {
        co_return refuse(std::string{firewallFailed});
    }
    co_return Reply{.ok = true, .snapshot = controller.status()};
}

// Work of the loop must never end it by throwing: each task is answered and
// forgotten.
void ignoreOutcome(const std::exception_ptr&) {}

// The rest of start-up once store and engine exist: the objects in their order,
// then the endpoint, maintenance and signals.
int serveWith(const DaemonPaths& paths, const Installation& installation, asio::io_context& io,
              asio::thread_pool& pool, Clock& clock, EventRing& events, TunnelEngine& engine,
              SecureStore& store, KillSwitch& killSwitch,
              const std::shared_ptr<ServiceNames>& names, std::optional<std::string> wanted,
              const std::optional<std::string>& splitProblem) {
    auto transportOptions = TransportOptions::from(installation.settings);
    transportOptions.names = names;
    LiveTransport transport{pool.get_executor(), std::move(transportOptions)};
    APIClient api{store, transport, clock, io.get_executor()};
    Controller controller{io.get_executor(), api, store, engine, clock, &killSwitch};
    // Every installed helper on its own phase: a fleet that lost its service
    // or a gateway together must not come back in step.
    controller.scheduleWith(std::make_unique<SpreadSchedule>(std::random_device{}()));
    controller.recordTo(events);
    controller.splitUnavailableBecause(splitProblem);
    ControllerProtocol protocol{controller};
    Diagnostician diagnostician{Diagnostician::Sources{
        .controller = controller,
        .commands = protocol,
        .events = events,
        .transport = transport,
        .blocking = pool.get_executor(),
        .clock = clock,
        .settings = installation.settings,
        .paths = {.installRoot = paths.installRoot,
                  .storageRoot = paths.storageRoot,
                  .resolvConf = paths.resolvConf},
        .digests = {.runtimeSHA256 = installation.signing.runtimeSHA256,
                    .helperSHA256 = installation.signing.helperSHA256},
        .firewallPolicy = [&killSwitch] { return killSwitch.recorded(); },
        .firewallLoaded = [&killSwitch] { return killSwitch.loaded(); },
        .resolveService = [names](const std::string& host) { return names->resolve(host); },
        .splitScopes =
            [cgroups = cgroupRootOf(installation.settings),
             owner = installation.owner](const Preferences& preferences) {
                return markedScopes(preferences.splitMode, preferences.splitApps, cgroups, owner);
            }}};
    Listener listener{
        installation.owner, installation.signing.team, diagnostician,
        ListenerOptions{.socket = paths.socket, .installBin = paths.installRoot / "bin"}};
    // A new network under the tunnel is acted on at once.
    RouteWatch routes{io.get_executor(), [&controller](Controller::NetworkChange change) {
                          controller.networkChanged(change);
                      }};
    // The local network the block admits follows the interfaces' addresses.
    AddressWatch addresses{io.get_executor(), [&killSwitch, &io] {
                               asio::co_spawn(io, killSwitch.addressesChanged(), ignoreOutcome);
                           }};
    if (addresses.open()) {
        asio::co_spawn(io, addresses.run(), ignoreOutcome);
    }
    // Split tunnelling follows the owner's app scopes as they come and go.
    const auto cgroups = cgroupRootOf(installation.settings);
    ScopeWatch scopes{
        io.get_executor(),
        cgroups,
        {ownerTree(cgroups, installation.owner), runTree(cgroups)},
        [&killSwitch, &io] { asio::co_spawn(io, killSwitch.scopesChanged(), ignoreOutcome); }};
    if (!splitProblem && scopes.open()) {
        asio::co_spawn(io, scopes.run(), ignoreOutcome);
    }
    listener.answerWithPeer(std::string{operations::run},
                            [&controller, &killSwitch, &events, cgroups, splitProblem](
                                Command command, PeerIds peer) -> Task<Reply> {
                                co_return co_await placeRun(controller, killSwitch, events, cgroups,
                                                            splitProblem, std::move(command), peer);
                            });
    SleepWatch sleep{io.get_executor(), [&controller] { controller.networkChanged(); }};
    if (routes.open()) {
        asio::co_spawn(io, routes.run(), ignoreOutcome);
    }
    // Also when the system bus is not there yet: the watch opens it later.
    (void)sleep.open();
    asio::co_spawn(io, sleep.run(), ignoreOutcome);
    StartUp startUp{StartUpActions{
        .execute = protocol,
        .status = [&controller] { return controller.status(); },
        .resume = [&controller](std::string node) { return controller.resume(std::move(node)); },
        .events = events,
        .restore = [&controller] { return controller.restore(); }}};
    ControllerHooks hooks{protocol, [&controller] { return controller.tick(); },
                          [&controller] { return controller.shutdown(); },
                          [&controller] { return controller.maintenanceRequested(); }};
    hooks.restore = [&controller] { return controller.restore(); };
    if (wanted) {
        events.record(eventKinds::helper, "the tunnel to " + *wanted +
                                              " was wanted when the helper ended: reconnecting");
        hooks.resume = [&controller, node = *wanted] { return controller.resume(node); };
    } else {
        hooks.resume = [&startUp] { return startUp.start(); };
        hooks.afterTick = [&startUp] { return startUp.afterTick(); };
    }
    return serve(io, listener, std::move(hooks), clock);
}

}  // namespace

int serve(asio::io_context& io, Listener& listener, ControllerHooks hooks, Clock& clock) {
    // A client that vanishes must not kill the daemon, nor may ^C.
    ::signal(SIGPIPE, SIG_IGN);
    ::signal(SIGINT, SIG_IGN);
    listener.open(io.get_executor());
    asio::co_spawn(io, listener.run(), ignoreOutcome);
    asio::cancellation_signal stopMaintenance;
    asio::co_spawn(io, maintain(hooks, clock),
                   asio::bind_cancellation_slot(stopMaintenance.slot(), ignoreOutcome));

    int status = 1;
    asio::signal_set terminate{io, SIGTERM};
    terminate.async_wait([&](const boost::system::error_code& error, int) {
        if (error) {
            return;
        }
        stopMaintenance.emit(asio::cancellation_type::all);
        asio::co_spawn(
            io,
            [&]() -> Task<void> {
                co_await hooks.shutdown();
                status = 0;
                listener.close();
                io.stop();
            },
            ignoreOutcome);
    });
    io.run();
    return status;
}

int runDaemon() {
    return runDaemon(DaemonPaths::production());
}

namespace {

std::string faultPoint() {
    const char* value = std::getenv(faultPointVariable);
    return value != nullptr ? std::string{value} : std::string{};
}

std::unique_ptr<Firewall> firewallAt(const DaemonPaths& paths) {
    return systemFirewall(paths.rulesFile());
}

// The resolvers a held block lets the helper ask for its service. Settings
// that cannot be read are start-up's to report; the block still has to let
// the service's default host be found.
std::vector<std::string> heldResolvers(const DaemonPaths& paths) {
    std::string api = Settings{}.api;
    try {
        api = loadSettings(paths.settingsFile).api;
    } catch (const std::exception&) {
    }
    return lookupResolvers(api, paths.resolvConf);
}

}  // namespace

int runDaemon(const DaemonPaths& paths) {
    // The written memory stays flat over many connects (one heap for the
    // daemon's three threads).
    useOneHeap();
    try {
        const auto installation = checkInstallation(paths);
        RealClock clock;
        // In memory only, for the life of this process.
        EventRing events{clock};
        if (installation.settings.journal) {
            events.journalTo(stderr);
        }
        events.record(eventKinds::helper, "helper " + std::string{Product::version} + " started");
        // A damaged or foreign journal ends start-up here: it is never
        // trusted, and nothing runs without it.
        auto journal = SystemJournal::open(paths.journal(), faultPoint());
        const auto firewallOwner = firewallAt(paths);
        auto& firewall = *firewallOwner;
        asio::io_context io{1};
        // Blocking work: curl exchanges, fsyncs, hashing, waiting for openvpn.
        asio::thread_pool pool{2};
        SecureStore store{pool.get_executor(), paths.storageRoot};
        // The helper's one view of the service's addresses: the kill switch
        // builds its rules from it, the transport connects to it.
        auto names = std::make_shared<ServiceNames>(
            clock, ServiceNamesOptions{
                       .tunnelResolvers = {tunnelResolvers.begin(), tunnelResolvers.end()},
                       .systemResolvers = [&paths] { return systemResolvers(paths.resolvConf); }});
        // Split tunnelling needs the apps' cgroups and rules that match them;
        // without either it stays off, with one sentence saying why.
        const auto cgroups = cgroupRootOf(installation.settings);
        auto splitProblem = cgroupProblem(cgroups);
        if (!splitProblem && !firewall.matchesCgroups()) {
            splitProblem = std::string{splitTexts::noMatching};
        }
        KillSwitchOptions killSwitchOptions{
            .serviceURL = installation.settings.api,
            .resolvConf = paths.resolvConf,
            .tunnelResolvers = {tunnelResolvers.begin(), tunnelResolvers.end()}};
        if (!splitProblem) {
            killSwitchOptions.splitCgroups = [cgroups, owner = installation.owner](
                                                 const Preferences& preferences) {
                std::vector<std::string> marked;
                for (auto& scope :
                     markedScopes(preferences.splitMode, preferences.splitApps, cgroups, owner)) {
                    marked.push_back(std::move(scope.path));
                }
                return marked;
            };
            killSwitchOptions.outsideRoute = physicalDefaultRoute;
            killSwitchOptions.outsideRoute6 = physicalDefaultRoute6;
            killSwitchOptions.readSrcValidMark = srcValidMark;
            killSwitchOptions.writeSrcValidMark = setSrcValidMark;
        } else {
            events.record(eventKinds::helper, *splitProblem);
        }
        KillSwitch killSwitch{pool.get_executor(),          firewall, journal,
                              std::move(killSwitchOptions), names,    events};
        OpenVPNEngine engine{
            OpenVPNEngine::Collaborators{
                .executor = io.get_executor(),
                .blocking = pool.get_executor(),
                .clock = clock,
                .removeDNS = [&paths, &events] { clearStaleDNS(paths, events); },
                .events = &events,
                .journal = &journal,
                .tunnelOpened =
                    [&killSwitch](std::optional<std::string> name) {
                        return killSwitch.tunnelOpened(std::move(name));
                    }},
            EnginePaths{.bundle = paths.installRoot, .storageRoot = paths.storageRoot},
            installation.settings, installation.signing.runtimeSHA256,
            installation.signing.helperSHA256};
        // Whatever an earlier run left: an orphan tunnel, its DNS, its
        // directory, and the block unless the tunnel or lockdown is still
        // wanted, when a held block lets this helper reconnect instead.
        (void)restoreNetwork(
            journal, firewall,
            RestoreActions{.removeDNS = [&paths, &events] { clearStaleDNS(paths, events); },
                           .removeTunnelDirectory = [&engine] { engine.removeLeftovers(); },
                           .serviceResolvers = [&paths] { return heldResolvers(paths); },
                           .removeHostRoute = removeHostRoute,
                           .localSubnets = connectedSubnets,
                           .setSrcValidMark = setSrcValidMark},
            RestoreScope::keepWanted);
        // Also without a journal entry: a helper from before the journal
        // may have left its directory.
        engine.removeLeftovers();
        return serveWith(paths, installation, io, pool, clock, events, engine, store, killSwitch,
                         names, journal.entries().intent.tunnel, splitProblem);
    } catch (const std::exception&) {
        return 1;
    }
}

int runRestore(const DaemonPaths& paths, bool everything) {
    try {
        if (::geteuid() != 0) {
            return 1;
        }
        auto journal = SystemJournal::open(paths.journal(), faultPoint());
        const auto firewallOwner = firewallAt(paths);
        auto& firewall = *firewallOwner;
        const bool complete = restoreNetwork(
            journal, firewall,
            RestoreActions{.removeDNS = [&paths] { clearStaleDNS(paths, discardEvents()); },
                           .removeTunnelDirectory =
                               [&paths] { removePrivateDirectory(paths.storageRoot, "tunnel"); },
                           .serviceResolvers = [&paths] { return heldResolvers(paths); },
                           .removeHostRoute = removeHostRoute,
                           .localSubnets = connectedSubnets,
                           .setSrcValidMark = setSrcValidMark},
            everything ? RestoreScope::everything : RestoreScope::keepWanted);
        return complete ? 0 : 1;
    } catch (const std::exception&) {
        return 1;
    }
}

int runBootBlock(const DaemonPaths& paths) {
    try {
        if (::geteuid() != 0) {
            return 1;
        }
        auto journal = SystemJournal::open(paths.journal());
        const auto firewallOwner = firewallAt(paths);
        auto& firewall = *firewallOwner;
        return loadBootBlock(
                   journal, firewall,
                   RestoreActions{.removeDNS = {},
                                  .removeTunnelDirectory = {},
                                  .serviceResolvers = [&paths] { return heldResolvers(paths); },
                                  .removeHostRoute = {},
                                  .localSubnets = connectedSubnets,
                                  .setSrcValidMark = {}})
                   ? 0
                   : 1;
    } catch (const std::exception&) {
        return 1;
    }
}

}  // namespace quorvane::helper
