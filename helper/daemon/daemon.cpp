#include "helper/daemon/daemon.hpp"

#include <signal.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/system/system_error.hpp>
#include <exception>

#include "core/records/errors.hpp"
#include "helper/daemon/install_checks.hpp"
#include "helper/daemon/listener.hpp"
#include "helper/dns/vpn_dns.hpp"

namespace quorvane::helper {

DaemonPaths DaemonPaths::production() {
    return {.installRoot = "/opt/quorvane",
            .storageRoot = "/var/lib/quorvane",
            .socket = "/run/quorvane/helper.sock",
            .settingsFile = "/etc/quorvane/quorvane.conf",
            .resolvConf = "/etc/resolv.conf"};
}

Task<void> maintain(ControllerHooks hooks, Clock& clock) {
    Command refresh{.operation = std::string{operations::refresh}};
    (void)co_await hooks.execute.send(std::move(refresh));
    for (;;) {
        if ((co_await asio::this_coro::cancellation_state).cancelled() !=
            asio::cancellation_type::none) {
            co_return;
        }
        bool interrupted = false;
        try {
            co_await clock.sleep(maintenancePeriod);
        } catch (const boost::system::system_error&) {
            interrupted = true;
        }
        if (interrupted) {
            // An interrupted wait is not a reason to skip the tick; a
            // cancelled task ends at the check above.
            if ((co_await asio::this_coro::cancellation_state).cancelled() !=
                asio::cancellation_type::none) {
                co_return;
            }
        }
        co_await hooks.tick();
    }
}

namespace {

struct Installation {
    SigningMetadata signing;
    uid_t owner = 0;
    Settings settings;
};

// Start-up steps 1 to 5, in their order.
Installation checkInstallation(const DaemonPaths& paths) {
    if (::geteuid() != 0) {
        throw ClientError{std::string{notRootMessage}};
    }
    validateRootOwned(paths.installRoot, true);
    Installation installation;
    installation.signing =
        parseSigningMetadata(readRootFile(paths.installRoot / "Info.plist", infoPlistLimit));
    const auto ownerFile = paths.storageRoot / "owner.json";
    validateRootOwned(ownerFile, false);
    installation.owner = parseOwner(readRootFile(ownerFile, infoPlistLimit));
    installation.settings = loadSettings(paths.settingsFile);
    return installation;
}

void clearStaleDNS(const DaemonPaths& paths) {
    try {
        VPNDNS dns{DNSLocations{.record = paths.storageRoot / "dns.json",
                                .resolvConf = paths.resolvConf,
                                .busAddress = {}}};
        dns.remove();
    } catch (const std::exception&) {
        // A failed clean-up must not keep the helper from starting.
    }
}

// Work of the loop must never end it by throwing: each task is answered and
// forgotten.
void ignoreOutcome(const std::exception_ptr&) {}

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

int runDaemon(const DaemonPaths& paths) {
    try {
        const auto installation = checkInstallation(paths);
        clearStaleDNS(paths);
        // The controller, store and engine are composed here once they exist;
        // until then the daemon refuses to serve.
        (void)installation;
        throw ClientError{"The VPN helper is not complete."};
    } catch (const std::exception&) {
        return 1;
    }
}

}  // namespace quorvane::helper
