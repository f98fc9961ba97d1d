#pragma once

// The lab: a private "machine" for the demo and the end-to-end tests.
//
// The calling process moves into a private mount namespace and a new
// network namespace (the hub, where the sandbox runs). Inside, the
// production paths are its own: /opt/quorvane, /etc/quorvane,
// /var/lib/quorvane and /etc/resolv.conf are bind-mounted from a temp dir,
// over overlays of their parents, and /run is a fresh tmpfs, so nothing is
// created on the host and every named namespace dies with the lab. The
// client "computer" is a network namespace of its own, linked to the hub:
//
//   client 10.77.0.2 --- 10.77.0.1 hub (sandbox API) --- gateways 10.77.n.2
//
// Names resolve as on a user's network: the client's resolver file names
// the LAN's resolver (192.0.2.53 on the hub, its own process, so that it
// outlives a stopped sandbox), which also answers at the public resolvers'
// addresses the tunnel's DNS uses, as the internet would to a query in the
// clear; behind each gateway the tunnel's resolvers answer at those same
// addresses. Every query is logged (dnsQueries()). The client's
// configuration names the account service by its host name.
//
// A table of the lab's own in the client namespace counts the packets on
// the outer link by sender (the owner, root, other users, the kernel) and
// kind (the helper's marked traffic, the tunnel, the account service, the
// rest: in the clear), read with outerCounts().
//
// Every name carries the pid; leftovers of a crashed earlier lab (temp dirs
// and namespaces of pids that are gone) are removed first.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/system/own_mark.hpp"

namespace quorvane::sandbox {

struct LabOptions {
    std::filesystem::path buildDir;             // where the executables were built
    std::filesystem::path sourceDir;            // the source tree (translations)
    std::vector<std::string> sandboxArguments;  // e.g. {"--grant-lifetime", "30"}
    uid_t owner = 4242;                         // the user who owns the installation
    bool gateways = true;
    // The owner's desktop session (XDG_RUNTIME_DIR: display socket, session
    // bus), reachable in the lab at sessionDir() for a desktop app there.
    std::optional<std::filesystem::path> session{};
    // The client's configuration names the account service by its host
    // name (resolved through the lab's DNS); false: by its address.
    bool serviceByName = true;
    // The time to live of every answer of the lab's name servers.
    std::uint32_t dnsTtl = 60;
    // The firewall mark of the helper's own traffic, told apart by
    // outerCounts().
    std::uint32_t helperMark = ownTrafficMark;
};

// Packets by who sent them: the owner, root, another user, or no process
// (the kernel's own: neighbour discovery, resets).
struct Senders {
    long owner = 0;
    long root = 0;
    long others = 0;
    long kernel = 0;

    long total() const { return owner + root + others + kernel; }
    Senders operator-(const Senders& earlier) const;
    bool operator==(const Senders&) const = default;
};

// The packets that left the client's outer interface, after every filter,
// by kind; and those that arrived on it.
struct OuterCounts {
    Senders marked;    // carrying the helper's mark, wherever to
    Senders tunnel;    // unmarked, to a gateway's tunnel address and port
    Senders service;   // unmarked, to the account service's address and port
    Senders clear;     // every other unmarked one but neighbour discovery
    Senders clearDns;  // of `clear`: to port 53 (UDP, TCP) or 853
    // `clear` by protocol: DNS over UDP, over TCP, and the rest by family.
    long clearDnsUdp = 0;
    long clearDnsTcp = 0;
    long clearOtherIPv4 = 0;
    long clearOtherIPv6 = 0;
    long arriving = 0;
    long arrivingFromGateways = 0;  // from a gateway's tunnel address and port

    OuterCounts operator-(const OuterCounts& earlier) const;
    // One line, e.g. "clear 3 (owner 2, root 1), clear DNS 1 (root 1), ..."
    std::string describe() const;
};

// A query one of the lab's name servers answered.
struct LabDnsQuery {
    std::string server;     // "lan", "internet", or a gateway's node id
    std::string transport;  // "udp", "tcp"
    std::string from;       // the asking address
    std::string to;         // the server address asked
    std::string name;
    std::uint16_t type = 0;  // 1 A, 28 AAAA
    std::string rcode;
};

// A process sending in the client namespace until this goes.
class ClientProbes {
public:
    explicit ClientProbes(pid_t pid) : pid_(pid) {}
    ~ClientProbes();
    ClientProbes(const ClientProbes&) = delete;
    ClientProbes& operator=(const ClientProbes&) = delete;

private:
    pid_t pid_;
};

struct CommandResult {
    int status = -1;
    std::string output;
};

class Lab {
public:
    static constexpr const char* apiAddress = "10.77.0.1";
    static constexpr unsigned short apiPort = 8443;
    static constexpr const char* domain = "sandbox.quorvane.test";
    // The account service's and the page behind the tunnels' host names.
    static constexpr const char* serviceHost = "api.sandbox.quorvane.test";
    static constexpr const char* pageHost = "page.sandbox.quorvane.test";
    // The resolver the client's resolver file names, on the LAN side.
    static constexpr const char* lanResolver = "192.0.2.53";

    // Must run while the process has a single thread (namespaces).
    explicit Lab(LabOptions options);
    ~Lab();
    Lab(const Lab&) = delete;
    Lab& operator=(const Lab&) = delete;

    // Starts the sandbox with its gateways and waits until it serves.
    void startSandbox();
    // Stops it and removes whatever of its gateways it left.
    void stopSandbox();

    // Lays out /opt/quorvane from the build tree and points the client's
    // configuration at the sandbox (needs the sandbox started).
    void install();

    // The helper daemon, in the client namespace; start waits for its socket.
    // `environment` is added to the helper's own (a fault point, a
    // benchmark's switches).
    void startHelper(const std::vector<std::string>& environment = {});
    // Sends `signal` and waits for the exit; returns the exit status.
    int stopHelper(int signal);
    bool helperRunning();
    pid_t helperPid() const { return helper_; }

    // quorvanectl in the client namespace as `uid` (the owner by default).
    // `input` is its standard input (the activation code, say).
    CommandResult ctl(const std::vector<std::string>& arguments,
                      std::optional<uid_t> uid = std::nullopt,
                      std::chrono::seconds timeout = std::chrono::seconds(170),
                      const std::string& input = "");
    // quorvanectl as the owner, again while the helper answers that it is
    // busy with start-up or a maintenance tick.
    CommandResult ownerCommand(const std::vector<std::string>& arguments,
                               const std::string& input = "");
    // Starts quorvanectl without waiting (a connect to cancel, say).
    pid_t ctlAsync(const std::vector<std::string>& arguments, const std::filesystem::path& log);

    // A plain HTTP GET from the client namespace; throws when it fails.
    // `host` is an IPv4 address or a name looked up through the client's
    // resolver file, as the user's programs do.
    std::string fetch(const std::string& host, unsigned short port, const std::string& path,
                      std::chrono::milliseconds timeout = std::chrono::seconds(5));

    // A request to the sandbox's control interface; returns the JSON answer.
    nlohmann::json control(const std::string& method, const std::string& path,
                           const nlohmann::json& body = nlohmann::json::object());

    // An interactive shell in the client namespace (quorvanectl on PATH);
    // returns its exit status.
    int shell();

    // Runs a command in the client namespace as root, or as `uid`.
    CommandResult inClient(const std::vector<std::string>& argv,
                           std::chrono::seconds timeout = std::chrono::seconds(30));
    CommandResult inClientAs(uid_t uid, const std::vector<std::string>& argv,
                             std::chrono::seconds timeout = std::chrono::seconds(30));

    // Traffic of a process of `uid` in the client namespace: `count`
    // datagrams ("udp") or connection attempts ("tcp") to `address`:`port`,
    // with the firewall `mark` on its sockets when given (root only). The
    // output says how many the system took: "sent 3 of 3".
    CommandResult send(uid_t uid, const std::string& transport, const std::string& address,
                       unsigned short port, int count = 1,
                       std::optional<std::uint32_t> mark = std::nullopt);
    // Traffic of a process of `uid` in the client namespace until the
    // returned probes go: every 50 ms datagrams to ports 9 and 53 and SYNs
    // to ports 80, 53 and 853 of each of `addresses`, every 100 ms a lookup
    // through the resolver file (one try of a second).
    std::unique_ptr<ClientProbes> startProbes(uid_t uid, const std::vector<std::string>& addresses);
    // A lookup of `name` by a process of `uid` through the client's resolver
    // file; the output lists the addresses, one a line.
    CommandResult resolve(uid_t uid, const std::string& name);

    // The packets counted on the client's outer link since the lab began.
    OuterCounts outerCounts();
    // Every query the lab's name servers answered so far.
    std::vector<LabDnsQuery> dnsQueries() const;
    std::filesystem::path dnsLogDir() const { return dir_ / "dns"; }

    std::vector<std::string> activationCodes() const;
    const std::string& prefix() const { return prefix_; }
    const std::string& clientNetns() const { return client_; }
    const std::filesystem::path& directory() const { return dir_; }
    std::filesystem::path helperLog() const { return dir_ / "helper.log"; }
    std::filesystem::path sandboxLog() const { return dir_ / "sandbox.log"; }
    std::filesystem::path sandboxDir() const { return dir_ / "sandbox"; }
    // The owner's runtime dir in the lab (fresh, theirs, 0700), and the
    // desktop session's one inside it when LabOptions::session was given.
    std::filesystem::path runtimeDir() const;
    std::filesystem::path sessionDir() const { return runtimeDir() / "session"; }
    const nlohmann::json& ready() const { return ready_; }
    const LabOptions& options() const { return options_; }

    // The pids of every openvpn process in the client namespace.
    std::vector<pid_t> clientOpenvpn() const;

    // A power cut and a boot of the client: every process in its namespace
    // ends at once, its network (firewall tables, routes, links) and
    // /run/quorvane are gone; its disk, /var/lib/quorvane included, stays.
    // `early` runs in the new namespace before its link is up (the
    // programs of a boot ordered before the network); the helper is not
    // started.
    void rebootClient(const std::function<void()>& early = {});

private:
    void enterNamespaces();
    void mountMachine();
    void makeClientNetwork();
    void startResolver();
    void countOuterPackets();
    void linkClient();
    void removeGatewayNamespaces();
    std::filesystem::path executable(const std::string& name) const;
    void teardown();

    LabOptions options_;
    std::string prefix_;
    std::string client_;
    std::filesystem::path dir_;
    std::vector<std::string> mounts_;
    pid_t sandbox_ = -1;
    std::vector<pid_t> resolvers_;
    pid_t helper_ = -1;
    nlohmann::json ready_;
};

// The same request from anywhere: plain HTTP/1.1 to `host`:`port`, run in
// `netns` when given (a thread enters it for the socket).
std::string httpRequest(const std::optional<std::string>& netns, const std::string& host,
                        unsigned short port, const std::string& method, const std::string& path,
                        const std::string& body, std::chrono::milliseconds timeout,
                        int* status = nullptr);

// Lower-case hex SHA-256 of a file.
std::string sha256File(const std::filesystem::path& path);

// XDG_DATA_DIRS for a desktop app in the lab: `installed` (where the lab put
// what the package installs under /usr/share: the themed icons of the
// window and the tray, the desktop entry) before the user's own folders, or
// before the freedesktop default when they name none.
std::string appDataDirs(const std::filesystem::path& installed,
                        const std::optional<std::string>& users);

}  // namespace quorvane::sandbox
