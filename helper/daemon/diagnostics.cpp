/*
 * Builds the diagnostics report: a list of checks, each passed, failed with a fix, or not
 * applicable. `run` is the driver: it copies the controller's status, runs the installation,
 * service and gateway checks side by side, and then asks about the firewall table and the
 * split-tunnelling cgroups. Blocking work goes to the executor through `offload`, while the
 * controller's state is read in the coroutine itself. A second status taken after those waits
 * feeds the remaining checks, which judge what they are handed or read local files and interfaces.
 * `send` answers the diagnostics command this way and forwards every other command.
 */
#include "helper/daemon/diagnostics.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cerrno>
#include <ctime>
#include <fstream>
#include <sstream>
#include <vector>

#include "core/records/errors.hpp"
#include "core/system/own_mark.hpp"
#include "core/system/unique_fd.hpp"
#include "helper/daemon/install_checks.hpp"
#include "helper/daemon/system_probes.hpp"
#include "helper/dns/resolv_conf_backend.hpp"
#include "helper/store/secure_store.hpp"

namespace quorvane::helper {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// Bounds the single poll in `probe`, so a silent gateway holds one executor thread, and with it
// the whole report, for up to three seconds.
constexpr int probeMilliseconds = 3000;
constexpr const char* reinstall = "Reinstall Quorvane from its package.";
// Used both as a whole fix and as the second sentence after "The gateway did not answer.", so it
// has to stay a complete sentence.
constexpr const char* gatewayFix = "Choose another location.";

// The three makers below keep one rule: a fix is present exactly when the status is failed. Going
// through them, rather than filling in a `Check` by hand, keeps that true.
Check passed(std::string name, std::string detail) {
    return Check{.name = std::move(name),
                 .status = std::string{checkStatus::ok},
                 .detail = std::move(detail),
                 .fix = std::nullopt};
}

// The fix is a required argument, so a failure cannot be reported without telling the user what to
// do.
Check failed(std::string name, std::string detail, std::string fix) {
    return Check{.name = std::move(name),
                 .status = std::string{checkStatus::failed},
                 .detail = std::move(detail),
                 .fix = std::move(fix)};
}

// For a check that has nothing to judge in the present state, such as the grant while
// disconnected. It is not a failure and carries no fix.
Check notApplicable(std::string name, std::string detail) {
    return Check{.name = std::move(name),
                 .status = std::string{checkStatus::unavailable},
                 .detail = std::move(detail),
                 .fix = std::nullopt};
}

// Connecting and switching do not count here, because the interface, routes and DNS may rightly be
// absent then. `firewall` adds those two states itself, since the block is due earlier.
bool tunnelRuns(const Snapshot& snapshot) {
    return snapshot.state == states::connected || snapshot.state == states::reconnecting;
}

// Gives lower-case hex, two characters a byte. `installation` compares the text exactly, so the
// digests it is handed must be lower case as well.
std::string sha256Hex(std::string_view bytes) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) !=
        1) {
        // OpenSSL could not compute the digest. The empty result differs from a real one, which
        // has 64 characters.
        return {};
    }
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        // High half first: the byte 0x3f becomes "3f". The other order would give "f3" and no
        // digest would match.
        out.push_back(hex[digest[i] >> 4]);
        out.push_back(hex[digest[i] & 0xf]);
    }
    return out;
}

// Time of day only, without a date, so a moment just past midnight reads "00:10:00 UTC".
std::string utcTime(SystemTime t) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(t);
    std::tm parts{};
    ::gmtime_r(&seconds, &parts);
    char text[32];
    // `strftime` returns the number of characters written, 12 for this format, which sets the
    // string's length. The format and the buffer of 32 must be changed together.
    return std::string(text, std::strftime(text, sizeof text, "%H:%M:%S UTC", &parts));
}

// Rounds up and never says zero: 60 seconds give (60 + 59) / 60 = 1 minute, 61 give 2, and 0,
// which is what a grant with less than a second left arrives as, is lifted to 1.
std::string minutes(std::chrono::seconds left) {
    const auto count = std::max<std::int64_t>(1, (left.count() + 59) / 60);
    return count == 1 ? "1 minute" : std::to_string(count) + " minutes";
}

std::string serviceHost(const std::string& api) {
    std::string_view rest = api;
    // The minimum matters because removing more characters than a `string_view` holds is
    // undefined; a text shorter than the scheme becomes empty instead.
    rest.remove_prefix(std::min(rest.size(), std::string_view{"https://"}.size()));
    // Without a slash `find` gives `npos`, and `substr` then keeps the whole rest. The port below
    // works the same way.
    rest = rest.substr(0, rest.find('/'));
    return std::string{rest.substr(0, rest.find(':'))};
}

// The result points into `snapshot.nodes`, so it is good only while that snapshot lives unchanged.
// Null means that no node is selected or that the selected id is no longer in the list.
const Node* chosenNode(const Snapshot& snapshot) {
    if (!snapshot.selectedNodeId) {
        return nullptr;
    }
    const auto found =
        std::find_if(snapshot.nodes.begin(), snapshot.nodes.end(),
                     [&](const Node& node) { return node.id == *snapshot.selectedNodeId; });
    return found == snapshot.nodes.end() ? nullptr : &*found;
}

// `refused` means the host reported that nothing listens; `silent` covers a timeout and other
// network errors; `impossible` means no probe was sent at all, which says nothing about the
// gateway.
enum class Probe { answered, refused, silent, impossible };

// One probe of address:port, blocking for at most probeMilliseconds.
Probe probe(const std::string& address, std::uint16_t port, bool udp) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    if (::inet_pton(AF_INET, address.c_str(), &to.sin_addr) != 1) {
        // `inet_pton` takes only dotted IPv4 here, so a host name or an IPv6 address ends up as
        // impossible and no lookup is made.
        return Probe::impossible;
    }
    UniqueFd fd(
        ::socket(AF_INET, (udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) {
        return Probe::impossible;
    }
    // The helper's own traffic: the block lets it reach the grant's gateway.
    (void)markAsOwn(fd.get());
    // Non-blocking, so a TCP connect normally returns EINPROGRESS and the poll below waits for the
    // outcome. For UDP it sends nothing and only fixes the peer, which is what lets the kernel
    // report an ICMP refusal on this socket.
    const int started = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to);
    if (started != 0 && errno != EINPROGRESS) {
        // Errors that come at once are sorted like late ones: a refusal is kept apart, while
        // others, such as an unreachable network, count as silence.
        return errno == ECONNREFUSED ? Probe::refused : Probe::silent;
    }
    // TCP turns writable when the connection attempt ends, well or badly. UDP is writable from the
    // start, so it has to wait for something to read; a pending error wakes the poll in both
    // cases.
    pollfd wait{.fd = fd.get(), .events = static_cast<short>(udp ? POLLIN : POLLOUT), .revents = 0};
    if (udp) {
        // A single byte: no gateway takes it for a handshake, and a host
        // where nothing listens on the port refuses it (ICMP), which the
        // connected socket then reports.
        const char nothing = 0;
        (void)::send(fd.get(), &nothing, 1, MSG_NOSIGNAL);
    }
    const int ready = ::poll(&wait, 1, probeMilliseconds);
    // Zero is the timeout and a negative value a failed poll; neither shows a reply.
    if (ready <= 0) {
        return Probe::silent;
    }
    // Being ready does not mean success: a refused TCP connect also wakes the poll. SO_ERROR holds
    // the actual outcome, and reading it clears it.
    int error = 0;
    socklen_t size = sizeof error;
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &size);
    // With no pending error a datagram should be waiting, and reading one byte confirms it. If the
    // read fails, its errno is judged below like any other error.
    if (udp && error == 0) {
        char byte = 0;
        if (::recv(fd.get(), &byte, 1, 0) < 0) {
            error = errno;
        }
    }
    if (error == ECONNREFUSED) {
        return Probe::refused;
    }
    return error == 0 ? Probe::answered : Probe::silent;
}

// The name servers a resolver file names, in order.
std::vector<std::string> nameServers(const std::string& text) {
    std::vector<std::string> servers;
    std::istringstream lines{text};
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words{line};
        std::string keyword;
        std::string server;
        if (words >> keyword >> server && keyword == "nameserver") {
            servers.push_back(server);
        }
    }
    return servers;
}

// An empty list becomes "none", so that sentences such as "names go to none" stay readable.
std::string joined(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& item : items) {
        out += (out.empty() ? "" : ", ") + item;
    }
    return out.empty() ? "none" : out;
}

// Nothing when the file cannot be opened, which differs from an empty text for a file that is
// there but empty.
std::optional<std::string> readText(const fs::path& path) {
    std::ifstream in{path, std::ios::binary};
    if (!in) {
        return std::nullopt;
    }
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return text;
}

}  // namespace

namespace checks {

// Stops at the first failure, so the order of the pieces decides which problem and which fix the
// user sees.
Check installation(const DiagnosticsPaths& paths, const TrustedDigests& digests) {
    const std::string name = "helper";
    struct Piece {
        const char* what;
        fs::path path;
        const std::string* digest;  // null: checked for its owner and mode only
    };
    // Info.plist comes before the executables on purpose of the result: after a package upgrade
    // under a running helper, its new digests are noticed first and the user is told to restart.
    // Checked later, the new executables would fail against the old digests and the advice would
    // be to reinstall.
    const std::array<Piece, 4> pieces{{
        {"the signing metadata", paths.installRoot / "Info.plist", nullptr},
        {"the owner file", paths.storageRoot / "owner.json", nullptr},
        {"the VPN runtime", paths.installRoot / "runtime/openvpn", &digests.runtimeSHA256},
        {"the helper's script copy", paths.installRoot / "libexec/quorvane-dns-script",
         &digests.helperSHA256},
    }};
    try {
        // The folder comes before its contents, since the checks on the files inside mean little
        // if the folder itself does not pass. A violation arrives as an exception.
        SecureStore::validate(paths.installRoot, 0, true);
    } catch (const std::exception& error) {
        return failed(name, "The installation folder: " + std::string{error.what()}, reinstall);
    }
    for (const auto& piece : pieces) {
        try {
            // Executables get the larger read limit; the two small files are held to the property
            // list's.
            const auto limit =
                piece.digest ? SecureStore::executableLimit : SecureStore::propertyListLimit;
            const std::string bytes = SecureStore::rootData(piece.path, limit);
            // The bytes hashed are the very ones `rootData` returned, so the file is not opened a
            // second time between the ownership check and the digest.
            if (piece.digest && sha256Hex(bytes) != *piece.digest) {
                return failed(name,
                              "The digest of " + std::string{piece.what} +
                                  " is not the one the installation vouches for.",
                              reinstall);
            }
            // Of the two pieces without a digest only this one is parsed; owner.json is done once
            // `rootData` has accepted it.
            if (!piece.digest && piece.path.filename() == "Info.plist") {
                const auto now = parseSigningMetadata(bytes);
                // `digests` were taken at start-up, so a difference means the files on disk now
                // belong to another installation than the running helper.
                if (now.runtimeSHA256 != digests.runtimeSHA256 ||
                    now.helperSHA256 != digests.helperSHA256) {
                    return failed(name, "The installation changed since the helper started.",
                                  "Restart the helper (systemctl restart quorvane-helper).");
                }
            }
        } catch (const std::exception& error) {
            return failed(name, "Checking " + std::string{piece.what} + ": " + error.what(),
                          reinstall);
        }
    }
    return passed(name,
                  "Installed and trusted: files are root's, not writable by others, and the "
                  "digests match.");
}

// Looks the name up first and sends a request second, so a DNS fault is reported as one and not as
// a service that is down.
Task<Check> service(const Settings& settings, HTTPTransport& transport, Executor blocking,
                    NameSource resolve) {
    const std::string name = "service";
    const std::string host = serviceHost(settings.api);
    // Every task is made in a statement of its own and then awaited: GCC 12
    // destroys temporaries of a co_await expression twice.
    const NameSource* source = &resolve;
    auto resolving = offload(blocking, [host, source] {
        // The helper's own lookup, the one its requests use: the system's
        // resolver may be shut out by the block.
        if (*source) {
            return !(*source)(host).empty();
        }
        // Only reached when no lookup was supplied. The socket type keeps `getaddrinfo` from
        // listing each address once per type; just its success counts.
        addrinfo hints{};
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        const int error = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
        if (found != nullptr) {
            ::freeaddrinfo(found);
        }
        return error == 0;
    });
    const bool resolves = co_await std::move(resolving);
    if (!resolves) {
        co_return failed(name, "The account service's name (" + host + ") does not resolve.",
                         "Check your internet connection and DNS, then try again.");
    }
    std::string problem;
    try {
        // The request carries neither a body nor credentials. The status is not judged: a 401
        // passes too, because it shows that the service was reached and its certificate accepted.
        auto request = transport.send("/client/account", "GET", std::nullopt, std::nullopt);
        const auto answer = co_await std::move(request);
        co_return passed(name, "The account service (" + host +
                                   ") answers over verified TLS (HTTP " +
                                   std::to_string(answer.status) + " to an unsigned request).");
    } catch (const TransportError& error) {
        problem = std::string{"no answer ("} + toString(error.code()) + ")";
    } catch (const std::exception& error) {
        problem = error.what();
    }
    co_return failed(name, "The account service (" + host + ") did not answer: " + problem + ".",
                     "Check your internet connection; if it works, the service is down: try "
                     "again later.");
}

Task<Check> gateway(const Snapshot& snapshot, Executor blocking) {
    const std::string name = "gateway";
    const Node* node = chosenNode(snapshot);
    // No address means there is nothing to probe, the same as no choice at all; the dereference
    // further down relies on this.
    if (node == nullptr || !node->address) {
        co_return notApplicable(name, "No location is chosen yet.");
    }
    // Any protocol other than "udp" is probed and described as TCP.
    const bool udp = node->protocol == "udp";
    const std::string where = node->name + " (" + node->id + "), " + (udp ? "UDP" : "TCP") +
                              " port " + std::to_string(node->port);
    // A connected tunnel is itself proof that the gateway answers. While reconnecting that proof
    // is missing, so the probe still runs.
    if (tunnelRuns(snapshot) && snapshot.state == states::connected) {
        co_return passed(name, "The gateway " + where + " carries the tunnel.");
    }
    // Has to come before the cast to 16 bits: 65536 would wrap to 0 and 65537 to port 1, and the
    // wrong port would be probed.
    if (node->port < 1 || node->port > 65535) {
        co_return failed(name, "The gateway " + where + " has no valid port.", gatewayFix);
    }
    // Address and port are copied for the executor's thread, so the lambda does not reach into the
    // snapshot.
    const std::string address = *node->address;
    const auto port = static_cast<std::uint16_t>(node->port);
    auto probing = offload(blocking, [address, port, udp] { return probe(address, port, udp); });
    const Probe result = co_await std::move(probing);
    switch (result) {
        case Probe::answered:
            co_return passed(name, "The gateway " + where + " answers.");
        case Probe::refused:
            co_return failed(name,
                             "The gateway " + where + " did not answer: nothing listens there.",
                             "The gateway did not answer. " + std::string{gatewayFix});
        case Probe::silent:
            // Silence means different things: a TCP listener completes the connection, so a
            // timeout is a failure, while a UDP gateway ignores the stray byte even when it is
            // healthy.
            if (udp) {
                co_return passed(name, "The gateway " + where +
                                           " does not refuse a probe (a UDP gateway only answers "
                                           "a real handshake).");
            }
            co_return failed(name, "The gateway " + where + " did not answer in time.",
                             "The gateway did not answer. " + std::string{gatewayFix});
        case Probe::impossible:
            // Falls out to the not-applicable answer below: a probe that could not be made says
            // nothing against the gateway.
            break;
    }
    co_return notApplicable(name, "The gateway " + where + " could not be probed from here.");
}

Check grant(const Snapshot& snapshot, const std::optional<VPNConnection>& current, SystemTime now) {
    const std::string name = "grant";
    if (!current) {
        return notApplicable(name, tunnelRuns(snapshot)
                                       ? "No grant is held although a tunnel is shown."
                                       : "No connection grant is held (not connected).");
    }
    if (!current->expiresAt) {
        return passed(name, "A grant is held (" + current->state + "), with no end given.");
    }
    // `expiresAt` counts whole seconds since the Unix epoch.
    const SystemTime ends{std::chrono::seconds{*current->expiresAt}};
    // The very second of the end already counts as ended, so `left` below is never negative.
    if (ends <= now) {
        return failed(name, "The connection grant ended at " + utcTime(ends) + ".",
                      "Connect again to get a new one.");
    }
    const auto left = std::chrono::duration_cast<std::chrono::seconds>(ends - now);
    return passed(name, "The connection grant is valid until " + utcTime(ends) + " (in " +
                            minutes(left) + "); it is renewed while connected.");
}

Check tunnel(const Snapshot& snapshot) {
    const std::string name = "tunnel";
    const auto interfaces = tunnelInterfaces();
    if (!tunnelRuns(snapshot)) {
        return notApplicable(name, "No tunnel runs (" + snapshot.state + ").");
    }
    if (interfaces.empty()) {
        // Returning here also guarantees that `interfaces.front()` at the end has an element.
        return failed(name,
                      "The tunnel is shown " + snapshot.state + " but no tunnel interface exists.",
                      "Disconnect and connect again.");
    }
    // One interface that takes all routes is enough. Others without such routes are passed over,
    // and only when none has them is the first one named in the failure.
    for (const auto& interface : interfaces) {
        if (interface.routesAll) {
            return passed(name, "The interface " + interface.name +
                                    " is up and all traffic is "
                                    "routed through it (" +
                                    std::to_string(interface.routes) + " routes).");
        }
    }
    return failed(name,
                  "The interface " + interfaces.front().name +
                      " exists but traffic is not routed through it.",
                  "Disconnect and connect again.");
}

Check dns(const Snapshot& snapshot, const DiagnosticsPaths& paths) {
    const std::string name = "dns";
    // A resolver file that cannot be read is not an error yet: the server list stays empty and is
    // shown as "none".
    const auto file = readText(paths.resolvConf);
    const auto servers = file ? nameServers(*file) : std::vector<std::string>{};
    std::optional<nlohmann::json> record;
    try {
        const auto path = paths.storageRoot / "dns.json";
        std::error_code missing;
        // No record is the normal case without a tunnel's DNS and leaves `record` empty. The
        // `error_code` form keeps `exists` from throwing; a file that is there but unreadable or
        // not JSON ends in the catch.
        if (fs::exists(path, missing)) {
            record = nlohmann::json::parse(SecureStore::rootData(path, 65'536));
        }
    } catch (const std::exception&) {
        return failed(name, "The helper's record of the tunnel's DNS cannot be read.",
                      "Disconnect, then restart the helper (systemctl restart quorvane-helper).");
    }
    // The type is tested before the read because `get` throws on a mismatch, and this is outside
    // the try. A missing or non-text field counts as no backend.
    const std::string backend =
        record && record->contains("backend") && (*record)["backend"].is_string()
            ? (*record)["backend"].get<std::string>()
            : "";
    const std::string link =
        record && record->contains("interface") && (*record)["interface"].is_string()
            ? (*record)["interface"].get<std::string>()
            : "the tunnel";
    std::vector<std::string> ours(tunnelResolvers.begin(), tunnelResolvers.end());
    if (backend == "resolv.conf") {
        // The whole file is compared, not just its servers, so an added option or comment counts
        // as a change too. A file that cannot be read fails as well.
        if (file && *file == ResolvConfBackend::contents()) {
            return passed(name, "The tunnel's resolvers (" + joined(ours) + ") through " + link +
                                    ", in " + paths.resolvConf.string() + ".");
        }
        return failed(name,
                      "DNS was changed behind the helper's back: " + paths.resolvConf.string() +
                          " now names " + joined(servers) + ", not the tunnel's resolvers.",
                      "Disconnect and connect again so that names are resolved through the "
                      "tunnel.");
    }
    // Any other backend name is reported as systemd-resolved, from the record alone, so a new
    // backend needs its own branch above this one.
    if (!backend.empty()) {
        return passed(name, "systemd-resolved sends every name to the tunnel's resolvers (" +
                                joined(ours) + ") on " + link + ".");
    }
    // No backend is recorded from here on, which is a failure only while a tunnel should be using
    // its own DNS.
    if (tunnelRuns(snapshot)) {
        return failed(name,
                      "The tunnel is up but its DNS is not in force: names go to " +
                          joined(servers) + ", outside the tunnel.",
                      "Disconnect and connect again.");
    }
    return notApplicable(name, "The system's own resolvers are in force (" + joined(servers) +
                                   "); the tunnel sets its own when connected.");
}

Check firewall(const Snapshot& snapshot, const std::optional<FirewallPolicy>& policy,
               std::optional<bool> loaded) {
    const std::string name = "firewall";
    // From the start of a connect until the user ends it, the block belongs
    // in force.
    const bool wanted = tunnelRuns(snapshot) || snapshot.state == states::connecting ||
                        snapshot.state == states::switching;
    // Without a recorded policy the answer depends only on `wanted`: the same absence is a failure
    // during a connect and normal while disconnected.
    if (!policy) {
        if (wanted) {
            return failed(name,
                          "No kill-switch block is in force while the tunnel is wanted: traffic "
                          "can leave outside the VPN.",
                          "Disconnect and connect again.");
        }
        return notApplicable(name,
                             "No kill-switch block is in force: traffic flows normally while "
                             "disconnected.");
    }
    // Only a definite "not there" fails. An empty `loaded` means nobody could tell, and the
    // recorded policy is then taken at its word.
    if (loaded && !*loaded) {
        return failed(name,
                      "The kill switch's rules were removed behind the helper's back: traffic can "
                      "leave outside the VPN.",
                      "Disconnect and connect again, or run 'quorvanectl restore-network'.");
    }
    // The sentence grows clause by clause. With a gateway, the interface tun0, no LAN access and
    // no lockdown while connected, it reads: "Traffic outside the tunnel is blocked, except the
    // helper's own to the gateway; the tunnel tun0 carries the rest; the local network too."
    std::string detail = "Traffic outside the tunnel is blocked";
    detail += policy->gateway ? ", except the helper's own to the gateway"
                              : ", the gateway not yet allowed";
    if (policy->gateway) {
        detail += policy->tunnelInterface
                      ? "; the tunnel " + *policy->tunnelInterface + " carries the rest"
                      : "; no interface carries traffic until the tunnel is up";
    }
    detail += policy->allowLAN ? "; the local network stays reachable" : "; the local network too";
    // Explains a block that outlives the tunnel. Lockdown takes precedence, because disconnecting
    // would not lift the block then.
    if (policy->lockdown) {
        detail += "; lockdown keeps the block while disconnected";
    } else if (!wanted) {
        detail += "; disconnect to lift it";
    }
    return passed(name, detail + ".");
}

Check split(const Snapshot& snapshot, const std::optional<FirewallPolicy>& policy,
            const std::vector<MatchedScope>& scopes) {
    const std::string name = "split";
    const auto& preferences = snapshot.preferences;
    // The same unavailability is a plain note while the mode is off and a failure once the user
    // has turned splitting on, as the choice then has no effect.
    if (preferences.splitMode == SplitMode::off) {
        return notApplicable(name, snapshot.splitUnavailable
                                       ? *snapshot.splitUnavailable
                                       : std::string{"Split tunnelling is off: every app uses "
                                                     "the VPN."});
    }
    if (snapshot.splitUnavailable) {
        return failed(name, *snapshot.splitUnavailable,
                      "Turn split tunnelling off: every app then uses the VPN.");
    }
    std::string detail =
        "Split tunnelling (" + std::string{splitModeName(preferences.splitMode)} + ") for ";
    if (preferences.splitApps.empty()) {
        detail += "no app chosen";
    } else {
        for (std::size_t i = 0; i < preferences.splitApps.size(); ++i) {
            detail += (i == 0 ? "" : ", ") + preferences.splitApps[i];
        }
    }
    detail += "; " + std::to_string(scopes.size()) + " cgroup(s) matched now";
    // Names at most eight cgroups by the last part of their path: ten matches give "10 cgroup(s)
    // matched now", eight names and then ", ...".
    constexpr std::size_t shown = 8;
    for (std::size_t i = 0; i < scopes.size() && i < shown; ++i) {
        detail +=
            (i == 0 ? ": " : ", ") + std::filesystem::path{scopes[i].path}.filename().string();
    }
    if (scopes.size() > shown) {
        detail += ", ...";
    }
    // Without a block in force there is nothing to compare with, so the setting just waits for the
    // next connection. A block that lacks a split part fails, since the user's choice is not being
    // applied.
    if (!policy) {
        detail += "; it takes effect with the next connection";
    } else if (!policy->split) {
        return failed(name, detail + "; the block in force does not apply it.",
                      "Disconnect and connect again.");
    } else {
        // This count comes from the block as loaded and the earlier one from the scan just made,
        // so the two may differ; both are shown without a verdict.
        detail += "; the block in force marks " + std::to_string(policy->split->cgroups.size()) +
                  " cgroup(s)";
    }
    return passed(name, detail + ".");
}

}  // namespace checks

Task<Reply> Diagnostician::send(Command command) {
    if (command.operation != operations::diagnostics) {
        co_return co_await sources_.commands.send(std::move(command));
    }
    // The status in the reply is taken before the checks run, so it can be older than the findings
    // next to it.
    Reply reply{.ok = true, .snapshot = sources_.controller.status()};
    auto report = run();
    reply.diagnostics = co_await std::move(report);
    co_return reply;
}

// Tasks and lambdas below hold pointers and references into `sources_` and this frame, so the
// `Diagnostician` must outlive the wait for the report.
Task<Diagnostics> Diagnostician::run() {
    // Stays in the frame until the end because the gateway task and the cgroup scan refer to it.
    const Snapshot snapshot = sources_.controller.status();
    const auto paths = sources_.paths;
    const auto digests = sources_.digests;
    Diagnostics report{.at = sources_.clock.now()};
    // The three that wait run side by side; each task is made in a
    // statement of its own (see `service`).
    auto installation = offload(sources_.blocking,
                                [paths, digests] { return checks::installation(paths, digests); });
    auto service = checks::service(sources_.settings, sources_.transport, sources_.blocking,
                                   sources_.resolveService);
    auto gateway = checks::gateway(snapshot, sources_.blocking);
    // `&&` starts both sides and waits for both. Joining the pair with a third task yields one
    // flat tuple, hence the three names bound below; the total wait is that of the slowest check,
    // not the sum.
    auto first = std::move(installation) && std::move(service);
    auto all = std::move(first) && std::move(gateway);
    auto [helperCheck, serviceCheck, gatewayCheck] = co_await std::move(all);
    // Stays empty when no firewall source was given, which `firewall` reads as not known and not
    // as removed.
    std::optional<bool> loaded;
    if (sources_.firewallLoaded) {
        // Only a pointer crosses to the pool, and the work is named before
        // the wait (see `service`).
        auto* firewallLoaded = &sources_.firewallLoaded;
        auto listed = [firewallLoaded] { return (*firewallLoaded)(); };
        loaded = co_await offload(sources_.blocking, std::move(listed));
    }
    const std::optional<FirewallPolicy> policy =
        sources_.firewallPolicy ? sources_.firewallPolicy() : std::nullopt;
    std::vector<MatchedScope> scopes;
    // With splitting unavailable the scan is skipped, and `split` reports the reason before it
    // looks at the scopes.
    if (sources_.splitScopes && !snapshot.splitUnavailable) {
        auto* find = &sources_.splitScopes;
        const Preferences* chosen = &snapshot.preferences;
        auto scan = [find, chosen] { return (*find)(*chosen); };
        scopes = co_await offload(sources_.blocking, std::move(scan));
    }
    // The waits above can take seconds, in which the user may have connected or disconnected. The
    // fresh status keeps the state checks in step with the grant read beside them.
    const Snapshot now = sources_.controller.status();
    // The order here is the order of the checks in the report.
    report.checks = {
        std::move(helperCheck),
        std::move(serviceCheck),
        std::move(gatewayCheck),
        checks::grant(now, sources_.controller.current(), sources_.clock.now()),
        checks::tunnel(now),
        checks::dns(now, paths),
        checks::firewall(now, policy, loaded),
        checks::split(now, policy, scopes),
    };
    // Read last, so events recorded while the checks were running are included.
    report.events = sources_.events.events();
    co_return report;
}

}  // namespace quorvane::helper
