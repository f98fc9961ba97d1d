/*
 * Builds a test machine out of namespaces and runs the sandbox, the helper and client commands in
 * it. The constructor moves the process into its own mount and network namespaces, lays overlays
 * and binds over system folders, links a client namespace to this hub, and starts resolvers and
 * packet counters. After that startSandbox() has to come before install(), which reads its ready
 * file, and install() before startHelper(), which runs an installed program. Commands then run
 * inside the client namespace and leave their output in files under dir_. teardown() takes
 * everything down, from the destructor as well as from a constructor that fails.
 */
#include "sandbox/lab.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "helper/dns/dns_backend.hpp"
#include "sandbox/dns_server.hpp"
#include "sandbox/pki.hpp"
#include "sandbox/process.hpp"
#include "sandbox/service.hpp"

namespace quorvane::sandbox {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// errno is read when `ok` is false, so the tested call has to be the last one that could have set
// it.
void sys(bool ok, const std::string& what) {
    if (!ok) {
        throw std::runtime_error("lab: " + what + ": " + std::strerror(errno));
    }
}

// The stream is closed before it is tested: buffered text may reach the disk no earlier than that,
// and a full disk then shows as an error instead of a short file.
void writeText(const fs::path& path, const std::string& text, fs::perms mode) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) {
        throw std::runtime_error("lab: cannot write " + path.string());
    }
    fs::permissions(path, mode);
}

// Returns a connected IPv4 socket that is blocking again and has `timeout` on sends and receives
// too. The caller closes it; on failure it is closed here and an exception tells the reason.
int connectWithTimeout(const std::string& host, unsigned short port,
                       std::chrono::milliseconds timeout) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sys(fd >= 0, "socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
        // A name: looked up as the user's programs do, through the
        // resolver file, from the namespace this thread is in.
        addrinfo hints{};
        // Asking for IPv4 alone is what makes the cast of the result to sockaddr_in valid.
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        const int status = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
        if (status != 0 || found == nullptr) {
            ::close(fd);
            throw std::runtime_error("lab: cannot resolve `" + host +
                                     "': " + ::gai_strerror(status));
        }
        addr.sin_addr = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
        ::freeaddrinfo(found);
    }
    int r = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    // A connect on a non-blocking socket usually returns before it is done. The socket turns
    // writable on success and on failure alike, so SO_ERROR has to tell which it was. When poll
    // runs out of time there is no socket error, and ETIMEDOUT is put in its place.
    if (r != 0 && errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        r = ::poll(&p, 1, static_cast<int>(timeout.count()));
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        r = (r == 1 && err == 0) ? 0 : -1;
        errno = err != 0 ? err : ETIMEDOUT;
    }
    if (r != 0) {
        int saved = errno;
        ::close(fd);
        errno = saved;
        throw std::runtime_error("lab: cannot connect to " + host + ":" + std::to_string(port) +
                                 ": " + std::strerror(saved));
    }
    // The two timeouts below work on blocking calls, so the flag is taken off first. The split
    // into seconds and microseconds turns 1500 ms into 1 and 500000.
    int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    return fd;
}

// Sends one request and reads until the server closes the connection, which the "Connection:
// close" header asks for. The answer's own length header is therefore not looked at. A receive
// that times out ends the loop as well, and the header test then judges what has arrived.
std::string exchange(const std::string& host, unsigned short port, const std::string& method,
                     const std::string& path, const std::string& body,
                     std::chrono::milliseconds timeout, int* status) {
    int fd = connectWithTimeout(host, port, timeout);
    std::string request = method + " " + path + " HTTP/1.1\r\nHost: " + host +
                          "\r\nConnection: close\r\nContent-Type: application/json\r\n" +
                          "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size())) {
        ::close(fd);
        throw std::runtime_error("lab: cannot send to " + host);
    }
    std::string answer;
    char buffer[4096];
    for (;;) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            break;
        }
        answer.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    auto headerEnd = answer.find("\r\n\r\n");
    // rfind with position 0 tests just the beginning of the answer. "HTTP/1.1 " is nine characters
    // long, so in "HTTP/1.1 404 Not Found" the three characters from position 9 are "404".
    if (answer.rfind("HTTP/1.1 ", 0) != 0 || headerEnd == std::string::npos) {
        throw std::runtime_error("lab: no HTTP answer from " + host + ":" + std::to_string(port));
    }
    if (status != nullptr) {
        *status = std::stoi(answer.substr(9, 3));
    }
    return answer.substr(headerEnd + 4);
}

// /proc also holds entries such as "self" and "meminfo". A name that begins with a digit is taken
// for a process, and the others give no value.
std::optional<pid_t> readPid(const fs::path& procEntry) {
    std::string name = procEntry.filename().string();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) {
        return std::nullopt;
    }
    return static_cast<pid_t>(std::stol(name));
}

}  // namespace

std::string httpRequest(const std::optional<std::string>& netns, const std::string& host,
                        unsigned short port, const std::string& method, const std::string& path,
                        const std::string& body, std::chrono::milliseconds timeout, int* status) {
    if (!netns) {
        return exchange(host, port, method, path, body, timeout, status);
    }
    std::string result;
    std::string error;
    // setns() changes the network namespace of the calling thread alone, so a thread made for this
    // one request enters it and the rest of the process stays in the hub. An exception that left
    // the thread would end the program; its text is carried out in `error` and thrown again after
    // the join.
    std::thread worker([&] {
        try {
            int fd = ::open(("/run/netns/" + *netns).c_str(), O_RDONLY | O_CLOEXEC);
            sys(fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0, "enter " + *netns);
            ::close(fd);
            result = exchange(host, port, method, path, body, timeout, status);
        } catch (const std::exception& e) {
            error = e.what();
        }
    });
    worker.join();
    if (!error.empty()) {
        throw std::runtime_error(error);
    }
    return result;
}

Lab::Lab(LabOptions options) : options_(std::move(options)) {
    // The process id keeps labs that run side by side apart. "qve4711" leads to the client
    // namespace "qve4711-c" and the link ends "qve4711ch" and "qve4711cn"; the sweep for stale
    // namespaces below relies on the "qve" in front.
    prefix_ = "qve" + std::to_string(::getpid());
    client_ = prefix_ + "-c";
    // Leftovers of labs whose process is gone.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(fs::temp_directory_path(), ec)) {
        std::string name = entry.path().filename().string();
        const std::string stem = "quorvane-lab-";
        if (name.rfind(stem, 0) == 0) {
            try {
                // stol() stops at the dash behind the process id, so the random part of the name
                // does no harm. Signal 0 sends nothing and asks whether the process exists. ESRCH
                // alone counts as gone: a process that may not be signalled gives another error,
                // and its folder stays.
                auto pid = static_cast<pid_t>(std::stol(name.substr(stem.size())));
                if (::kill(pid, 0) != 0 && errno == ESRCH) {
                    fs::remove_all(entry.path(), ec);
                }
            } catch (const std::exception&) {
            }
        }
    }
    for (const auto& stale : staleNamespaces("qve")) {
        // A network namespace lives on as long as a process is in it, even without its name, so
        // the processes are killed first.
        killProcessesIn(stale);
        ip({"netns", "delete", stale});
    }
    dir_ = fs::temp_directory_path() /
           ("quorvane-lab-" + std::to_string(::getpid()) + "-" + randomHex(4));
    fs::create_directories(dir_);
    fs::permissions(dir_, fs::perms(0700));
    // A constructor that throws gets no destructor call, so what has been made is undone here. The
    // order of the steps is fixed: the mounts belong in the new mount namespace, the client's
    // namespace gets its name under the new /run, and the counters are loaded into the client's
    // namespace.
    try {
        enterNamespaces();
        mountMachine();
        makeClientNetwork();
        startResolver();
        countOuterPackets();
    } catch (...) {
        teardown();
        throw;
    }
}

Lab::~Lab() {
    teardown();
}

void Lab::enterNamespaces() {
    sys(::unshare(CLONE_NEWNS) == 0, "unshare mount namespace (run as root, single-threaded)");
    // Many systems mount / as shared, and a new mount namespace inherits that: without this call
    // the lab's mounts would show up on the host. MS_REC extends it to the mounts below /.
    sys(::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0, "make / private");
    sys(::unshare(CLONE_NEWNET) == 0, "unshare network namespace");
}

void Lab::mountMachine() {
    // Writes to `parent` land in the upper folder under dir_, and the host's files beneath stay as
    // they are. For /var/lib that folder is overlay/var/lib/upper. The kernel wants upper and work
    // on one file system, which sharing a base gives them. Mounts are recorded once they have
    // succeeded, for teardown() to undo.
    auto overlay = [&](const fs::path& parent) {
        fs::path base = dir_ / "overlay" / parent.relative_path();
        fs::create_directories(base / "upper");
        fs::create_directories(base / "work");
        std::string data = "lowerdir=" + parent.string() +
                           ",upperdir=" + (base / "upper").string() +
                           ",workdir=" + (base / "work").string();
        sys(::mount("overlay", parent.c_str(), "overlay", 0, data.c_str()) == 0,
            "overlay " + parent.string());
        mounts_.push_back(parent.string());
    };
    auto bind = [&](const fs::path& source, const fs::path& target) {
        sys(::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0,
            "bind " + target.string());
        mounts_.push_back(target.string());
    };

    // The fresh /run below hides the desktop session's runtime dir: it is
    // set aside first and moved into the owner's new one afterwards.
    const fs::path staged = dir_ / "session";
    if (options_.session) {
        fs::create_directories(staged);
        sys(::mount(options_.session->c_str(), staged.c_str(), nullptr, MS_BIND | MS_REC,
                    nullptr) == 0,
            "bind " + options_.session->string());
        // Unmounted before the temp dir is removed, whatever fails next:
        // the user's own files are never removed with it.
        mounts_.push_back(staged.string());
    }
    // This hides the host's /run/netns as well, so the namespace names `ip netns` makes from here
    // on exist in the lab alone.
    sys(::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") == 0, "tmpfs on /run");
    mounts_.push_back("/run");
    fs::create_directories("/run/quorvane");
    fs::permissions("/run/quorvane", fs::perms(0755));
    fs::create_directories(runtimeDir());
    fs::permissions("/run/user", fs::perms(0755));
    // The owner's user number also serves as the group number, as it does in ctlOptions().
    // Ownership and the closed mode are set before the session is moved in, so that they apply to
    // the lab's folder.
    sys(::chown(runtimeDir().c_str(), options_.owner, options_.owner) == 0, "chown runtime dir");
    fs::permissions(runtimeDir(), fs::perms(0700));
    if (options_.session) {
        fs::create_directories(sessionDir());
        // The kernel refuses to move a mount whose parent is shared, which enterNamespaces() has
        // ruled out. The entry for `staged` stays in mounts_; after the move its unmount in
        // teardown() fails, and that result is ignored.
        sys(::mount(staged.c_str(), sessionDir().c_str(), nullptr, MS_MOVE, nullptr) == 0,
            "move the desktop session into the lab");
        mounts_.push_back(sessionDir().string());
    }

    for (const fs::path parent : {"/etc", "/opt", "/var/lib"}) {
        overlay(parent);
    }
    // The overlays have to be in place by now: creating the targets, such as /opt/quorvane, then
    // writes to an upper folder and not to the host. What the lab later puts into these folders
    // ends up under dir_/root.
    for (const std::string name : {"opt/quorvane", "etc/quorvane", "var/lib/quorvane"}) {
        fs::path source = dir_ / "root" / name;
        fs::create_directories(source);
        fs::permissions(source, fs::perms(0755));
        fs::path target = fs::path("/") / name;
        fs::create_directories(target);
        bind(source, target);
    }
    fs::path resolv = dir_ / "root" / "resolv.conf";
    writeText(resolv, "# lab resolver\nnameserver 192.0.2.53\nsearch lab.test\n", fs::perms(0644));
    // A bind mount needs an existing target and follows a symbolic link. Such a link often leads
    // into /run, which is hidden by now, so an empty plain file takes its place.
    if (fs::is_symlink("/etc/resolv.conf") || !fs::exists("/etc/resolv.conf")) {
        // Inside the overlay only: the host's own file is not touched.
        fs::remove("/etc/resolv.conf");
        writeText("/etc/resolv.conf", "", fs::perms(0644));
    }
    bind(resolv, "/etc/resolv.conf");
}

fs::path Lab::runtimeDir() const {
    return fs::path("/run/user") / std::to_string(options_.owner);
}

void Lab::makeClientNetwork() {
    ip({"link", "set", "lo", "up"});
    ip({"netns", "add", client_});
    linkClient();
}

// Acts out a power cut and the boot after it. The helper gets SIGKILL and no chance to clean up,
// the client's processes die, and its namespace goes with its links, routes and packet rules.
// /run/quorvane is removed, while the files in /etc and /var/lib stay. `early` runs when the new
// namespace exists but has no link to the hub yet. Starting the helper again is left to the
// caller.
void Lab::rebootClient(const std::function<void()>& early) {
    if (helper_ > 0) {
        ::kill(helper_, SIGKILL);
        waitFor(helper_, 10s, false);
        helper_ = -1;
    }
    killProcessesIn(client_);
    ip({"netns", "delete", client_});
    std::error_code ec;
    fs::remove_all("/run/quorvane", ec);
    ip({"netns", "add", client_});
    if (early) {
        early();
    }
    // The hub's end goes with the old namespace, but not always at once.
    try {
        ip({"link", "delete", prefix_ + "ch"});
    } catch (const std::exception&) {
    }
    linkClient();
    // The counters went with the old namespace and begin at zero again, so a reading from before
    // the reboot cannot be subtracted from a later one.
    countOuterPackets();
}

// Joins the client to the hub, which is its one way out: the default route leads to the hub's
// address, and traffic to a gateway has to be forwarded there. The route comes last because the
// kernel refuses a gateway it cannot reach yet, before the address is set and the link is up.
void Lab::linkClient() {
    std::string hub = prefix_ + "ch";
    std::string peer = prefix_ + "cn";
    ip({"link", "add", hub, "type", "veth", "peer", "name", peer, "netns", client_});
    ip({"addr", "add", std::string(apiAddress) + "/24", "dev", hub});
    ip({"link", "set", hub, "up"});
    ip({"link", "set", "lo", "up"}, client_);
    ip({"addr", "add", "10.77.0.2/24", "dev", peer}, client_);
    ip({"link", "set", peer, "up"}, client_);
    ip({"route", "add", "default", "via", apiAddress}, client_);
}

// The page's name on the LAN side points at the first gateway's page: a
// lookup that should have gone through another tunnel shows in the page.
void Lab::startResolver() {
    struct Instance {
        const char* label;
        std::vector<std::string> addresses;
    };
    std::vector<Instance> instances{{"lan", {lanResolver}}, {"internet", {}}};
    // The tunnel's resolver addresses exist in the hub too. A lookup sent to one of them outside a
    // tunnel is therefore answered and logged under "internet" instead of vanishing, while the
    // same address inside a tunnel belongs to that gateway.
    for (const auto address : helper::tunnelResolvers) {
        instances[1].addresses.emplace_back(address);
    }
    fs::create_directories(dnsLogDir());
    for (const auto& instance : instances) {
        std::vector<std::string> argv = {
            executable("quorvane-sandbox").string(),
            "--resolver",
            "--label",
            instance.label,
            "--domain",
            domain,
            "--service-ip",
            apiAddress,
            "--page-ip",
            "10.8.1.1",
            "--dns-ttl",
            std::to_string(options_.dnsTtl),
            "--dns-log",
            (dnsLogDir() / (std::string(instance.label) + ".jsonl")).string(),
            "--ready-file",
            (dir_ / (std::string(instance.label) + "-ready.json")).string()};
        for (const auto& address : instance.addresses) {
            ip({"addr", "add", address + "/32", "dev", "lo"});
            argv.push_back("--listen");
            argv.push_back(address);
        }
        SpawnOptions spawnOptions;
        spawnOptions.argv = argv;
        spawnOptions.output = dir_ / (std::string(instance.label) + "-resolver.log");
        spawnOptions.parentDeathSignal = SIGTERM;
        const pid_t pid = spawn(spawnOptions);
        // Recorded before the wait, so that teardown() also ends a resolver that does not become
        // ready in time.
        resolvers_.push_back(pid);
        const fs::path ready = dir_ / (std::string(instance.label) + "-ready.json");
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!fs::exists(ready)) {
            if (waitFor(pid, 0ms) || std::chrono::steady_clock::now() > deadline) {
                throw std::runtime_error(
                    "lab: the " + std::string(instance.label) +
                    " resolver did not start: " + readFile(*spawnOptions.output));
            }
            std::this_thread::sleep_for(10ms);
        }
    }
}

namespace {

constexpr const char* countersTable = "lab_counters";
// A kind becomes one chain and four counters: "clear" gives clear_owner, clear_root, clear_others
// and clear_kernel. outerCounts() puts the names together in the same way and reads an unknown
// name as 0, so a change here has to be made there too.
constexpr std::array<const char*, 5> kinds{"marked", "tunnel", "service", "clear", "clear_dns"};
constexpr std::array<const char*, 6> plainCounters{"clear_dns_udp",    "clear_dns_tcp",
                                                   "clear_other_ipv4", "clear_other_ipv6",
                                                   "arriving",         "arriving_from_gateways"};

std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& line : lines) {
        out += line + "\n";
    }
    return out;
}

}  // namespace

// Counts in a table of the lab's own: the helper's table is never touched.
// Leaving packets are counted after every filter (what really went out),
// arriving ones before any (what the network sent). A kind's chain counts
// the packet once, by its sender: a socket's owner, or none (the kernel's).
void Lab::countOuterPackets() {
    const std::string outer = "\"" + prefix_ + "cn\"";
    const std::string owner = std::to_string(options_.owner);
    std::string tunnels;
    // Builds the elements of the tunnels set as address, protocol and port, joined by dots as
    // nftables writes them: "a.b.c.2 . udp . 1194". Nodes without an address have no gateway and
    // are left out.
    for (const auto& node : defaultNodes()) {
        if (node.address) {
            tunnels += std::string(tunnels.empty() ? "" : ", ") + *node.address + " . " +
                       (node.protocol == "udp" ? "udp" : "tcp") + " . " + std::to_string(node.port);
        }
    }
    std::vector<std::string> lines{"table inet " + std::string(countersTable) + " {"};
    for (const std::string kind : kinds) {
        for (const std::string sender : {"owner", "root", "others", "kernel"}) {
            lines.push_back("  counter " + kind + "_" + sender + " { }");
        }
        // The first match returns, so the order counts: the owner's number also lies in the range
        // 1-4294967295 and has to be tested before it. A packet without a socket matches none of
        // the skuid rules and reaches the kernel counter at the end.
        lines.insert(lines.end(),
                     {"  chain " + kind + " {",
                      "    meta skuid " + owner + " counter name " + kind + "_owner return",
                      "    meta skuid 0 counter name " + kind + "_root return",
                      "    meta skuid 1-4294967295 counter name " + kind + "_others return",
                      "    counter name " + kind + "_kernel", "  }"});
    }
    for (const std::string name : plainCounters) {
        lines.push_back("  counter " + name + " { }");
    }
    const std::string service =
        std::string("ip daddr ") + apiAddress + " tcp dport " + std::to_string(apiPort);
    // The order in `out` decides the kind: first the mark, then a gateway's endpoint, then the
    // service, and the rest is clear. A goto does not come back, so a packet of the first three
    // kinds is counted under one of them. `jump clear` does come back: a lookup by root over UDP
    // adds one to clear_root, clear_dns_udp and clear_dns_root, and none to clear_other_ipv4. IPv6
    // neighbour discovery and router solicitation are left out of the clear count.
    lines.insert(
        lines.end(),
        {"  set tunnels { type ipv4_addr . inet_proto . inet_service; elements = { " + tunnels +
             " } }",
         "  chain out {",
         "    type filter hook postrouting priority 300; policy accept;",
         "    oifname != " + outer + " return",
         "    meta mark " + std::to_string(options_.helperMark) + " goto marked",
         "    ip daddr . meta l4proto . th dport @tunnels goto tunnel",
         "    " + service + " goto service",
         "    icmpv6 type { nd-neighbor-solicit, nd-neighbor-advert, nd-router-solicit } return",
         "    jump clear",
         "    udp dport 53 counter name clear_dns_udp goto clear_dns",
         "    tcp dport { 53, 853 } counter name clear_dns_tcp goto clear_dns",
         "    meta nfproto ipv4 counter name clear_other_ipv4",
         "    meta nfproto ipv6 counter name clear_other_ipv6",
         "  }",
         "  chain in {",
         "    type filter hook prerouting priority -400; policy accept;",
         "    iifname != " + outer + " return",
         "    counter name arriving",
         "    ip saddr . meta l4proto . th sport @tunnels counter name arriving_from_gateways",
         "  }",
         "}"});
    const fs::path file = dir_ / "counters.nft";
    writeText(file, joined(lines), fs::perms(0600));
    // nft loads a file as one transaction, so a mistake in it leaves no half of the table behind.
    const auto loaded = inClient({"/usr/sbin/nft", "-f", file.string()});
    if (loaded.status != 0) {
        throw std::runtime_error("lab: the packet counters do not load: " + loaded.output);
    }
}

Senders Senders::operator-(const Senders& earlier) const {
    return {owner - earlier.owner, root - earlier.root, others - earlier.others,
            kernel - earlier.kernel};
}

// Gives the packets between two readings, as the counters only grow while the namespace lives. The
// values go in by position: they have to follow the order of the fields, because a swap between
// two of the same type would compile and file the counts under the wrong name.
OuterCounts OuterCounts::operator-(const OuterCounts& earlier) const {
    return {marked - earlier.marked,
            tunnel - earlier.tunnel,
            service - earlier.service,
            clear - earlier.clear,
            clearDns - earlier.clearDns,
            clearDnsUdp - earlier.clearDnsUdp,
            clearDnsTcp - earlier.clearDnsTcp,
            clearOtherIPv4 - earlier.clearOtherIPv4,
            clearOtherIPv6 - earlier.clearOtherIPv6,
            arriving - earlier.arriving,
            arrivingFromGateways - earlier.arrivingFromGateways};
}

std::string OuterCounts::describe() const {
    // The split by sender appears when there is something to split: two packets of the owner and
    // one of root read "clear 3 (owner 2, root 1, others 0, kernel 0)", an empty kind just "clear
    // 0".
    const auto part = [](const char* name, const Senders& s) {
        std::string text = std::string(name) + " " + std::to_string(s.total());
        if (s.total() != 0) {
            text += " (owner " + std::to_string(s.owner) + ", root " + std::to_string(s.root) +
                    ", others " + std::to_string(s.others) + ", kernel " +
                    std::to_string(s.kernel) + ")";
        }
        return text;
    };
    return part("clear", clear) + " [DNS over UDP " + std::to_string(clearDnsUdp) + ", over TCP " +
           std::to_string(clearDnsTcp) + ", other IPv4 " + std::to_string(clearOtherIPv4) +
           ", other IPv6 " + std::to_string(clearOtherIPv6) + "], " + part("marked", marked) +
           ", " + part("tunnel", tunnel) + ", " + part("service", service) + ", arriving " +
           std::to_string(arriving) + " (" + std::to_string(arrivingFromGateways) +
           " from gateways)";
}

OuterCounts Lab::outerCounts() {
    const auto listed =
        inClient({"/usr/sbin/nft", "-j", "list", "counters", "table", "inet", countersTable});
    const auto parsed = nlohmann::json::parse(listed.output, nullptr, false);
    if (listed.status != 0 || !parsed.is_object()) {
        throw std::runtime_error("lab: the packet counters cannot be read: " + listed.output);
    }
    std::map<std::string, long> packets;
    for (const auto& item : parsed.value("nftables", nlohmann::json::array())) {
        // The listing also carries an entry about nft itself, which has no counter and is passed
        // over. Looking up a name that was not listed gives 0, because the map makes a fresh entry
        // for it.
        if (item.contains("counter")) {
            const auto& counter = item["counter"];
            packets[counter.value("name", "")] = counter.value("packets", 0L);
        }
    }
    const auto senders = [&](const std::string& kind) {
        return Senders{packets[kind + "_owner"], packets[kind + "_root"], packets[kind + "_others"],
                       packets[kind + "_kernel"]};
    };
    return {senders("marked"),
            senders("tunnel"),
            senders("service"),
            senders("clear"),
            senders("clear_dns"),
            packets["clear_dns_udp"],
            packets["clear_dns_tcp"],
            packets["clear_other_ipv4"],
            packets["clear_other_ipv6"],
            packets["arriving"],
            packets["arriving_from_gateways"]};
}

// The hub's resolvers and the sandbox's gateways log into the same folder, so the queries of both
// appear here, and `server` tells who answered one.
std::vector<LabDnsQuery> Lab::dnsQueries() const {
    std::vector<LabDnsQuery> out;
    for (const auto& entry : readDnsLogs(dnsLogDir())) {
        out.push_back({entry.server, entry.transport, entry.from, entry.to, entry.query.name,
                       entry.query.type, entry.query.rcode});
    }
    return out;
}

fs::path Lab::executable(const std::string& name) const {
    // Where the build puts each program; a search of the tree is the fallback.
    for (const char* folder : {"sandbox", "cli", "helper/entry", "app", "bench"}) {
        fs::path candidate = options_.buildDir / folder / name;
        if (fs::is_regular_file(candidate)) {
            return candidate;
        }
    }
    std::error_code ec;
    // Errors go to `ec` and turn the iterator into the end: a build folder that does not exist
    // makes no round and ends in the "is not built" message below. The first match wins, so two
    // programs of the same name in the tree should be avoided.
    for (auto it = fs::recursive_directory_iterator(options_.buildDir, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_directory() && it->path().filename() == "CMakeFiles") {
            it.disable_recursion_pending();
            continue;
        }
        if (it->path().filename() == name && it->is_regular_file() &&
            (it->status().permissions() & fs::perms::owner_exec) != fs::perms::none) {
            return it->path();
        }
    }
    throw std::runtime_error("lab: " + name + " is not built under " + options_.buildDir.string());
}

void Lab::startSandbox() {
    fs::path dir = sandboxDir();
    fs::create_directories(dir);
    fs::path readyFile = dir / "ready.json";
    // A lab may start its sandbox more than once. The file of the run before would end the wait
    // below at once and hand out that run's codes.
    fs::remove(readyFile);
    std::vector<std::string> argv = {executable("quorvane-sandbox").string(),
                                     "--dir",
                                     dir.string(),
                                     "--api",
                                     "0.0.0.0:8443",
                                     "--api-ip",
                                     apiAddress,
                                     "--control",
                                     "127.0.0.1:8444",
                                     "--domain",
                                     domain,
                                     "--ready-file",
                                     readyFile.string(),
                                     "--dns-log",
                                     dnsLogDir().string(),
                                     "--dns-ttl",
                                     std::to_string(options_.dnsTtl)};
    // With the lab's prefix the gateways' namespaces are called "qve4711-g1" and so on, the
    // pattern removeGatewayNamespaces() looks for.
    if (options_.gateways) {
        argv.push_back("--gateways");
        argv.push_back(prefix_);
    }
    argv.insert(argv.end(), options_.sandboxArguments.begin(), options_.sandboxArguments.end());
    SpawnOptions spawnOptions;
    spawnOptions.argv = argv;
    spawnOptions.output = sandboxLog();
    spawnOptions.parentDeathSignal = SIGTERM;
    sandbox_ = spawn(spawnOptions);
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!fs::exists(readyFile)) {
        // An early exit is reported at once with the status and the log, not after the full 30
        // seconds. When the time does run out, sandbox_ keeps its value, so that teardown() still
        // stops the process.
        if (auto status = waitFor(sandbox_, 0ms)) {
            sandbox_ = -1;
            throw std::runtime_error("lab: the sandbox exited with status " +
                                     std::to_string(*status) + ": " + readFile(sandboxLog()));
        }
        if (std::chrono::steady_clock::now() > deadline) {
            throw std::runtime_error("lab: the sandbox did not start: " + readFile(sandboxLog()));
        }
        std::this_thread::sleep_for(20ms);
    }
    // activationCodes() and install() take their values from here; called before this line has
    // run, they throw.
    ready_ = nlohmann::json::parse(readFile(readyFile));
}

void Lab::stopSandbox() {
    if (sandbox_ > 0) {
        terminate(sandbox_, 20s);
        sandbox_ = -1;
    }
    removeGatewayNamespaces();
}

void Lab::removeGatewayNamespaces() {
    // A sandbox that stopped cleanly left none; one that was killed left
    // its gateways' namespaces, and the servers in them, to whoever starts
    // the next.
    std::vector<std::string> left;
    std::error_code ec;
    // The names are collected first and deleted afterwards, since deleting changes the folder
    // being walked. The "-g" in the pattern spares the client's namespace, which ends in "-c".
    for (const auto& entry : fs::directory_iterator("/run/netns", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(prefix_ + "-g", 0) == 0) {
            left.push_back(name);
        }
    }
    for (const auto& ns : left) {
        try {
            killProcessesIn(ns);
            ip({"netns", "delete", ns});
        } catch (const std::exception&) {
            // Gone meanwhile.
        }
    }
}

std::vector<std::string> Lab::activationCodes() const {
    return ready_.at("codes").get<std::vector<std::string>>();
}

void Lab::install() {
    // The same install step as the package's, into the lab's own root: the
    // folders bound over /opt/quorvane and the others come from there. The
    // programs are stripped as the package ships them (their debug
    // information stays in the build tree, found there by build id), so
    // Info.plist vouches for the same small binaries and a build with debug
    // information installs what the helper accepts to copy.
    std::vector<std::string> env;
    // A DESTDIR from the caller's environment is dropped before the lab's own is added: with two
    // entries of one name, it would be up to the reading program which of them counts.
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (std::string_view(*entry).rfind("DESTDIR=", 0) != 0) {
            env.emplace_back(*entry);
        }
    }
    env.push_back("DESTDIR=" + (dir_ / "root").string());
    SpawnOptions spawnOptions;
    spawnOptions.argv = {QRV_CMAKE_COMMAND, "--install", options_.buildDir.string(), "--strip"};
    spawnOptions.env = env;
    spawnOptions.output = dir_ / "install.log";
    pid_t installer = spawn(spawnOptions);
    auto status = waitFor(installer, 120s, false);
    // A timeout leaves `status` empty, and an empty optional differs from 0, so it takes the same
    // path to the exception as a failed install.
    if (!status) {
        terminate(installer);
    }
    if (status != 0) {
        throw std::runtime_error("lab: cmake --install " + options_.buildDir.string() +
                                 " --strip failed: " + readFile(dir_ / "install.log"));
    }

    writeText("/var/lib/quorvane/owner.json", nlohmann::json{{"uid", options_.owner}}.dump() + "\n",
              fs::perms(0644));

    // The certificate's path comes from the sandbox's ready file, so the sandbox has to be started
    // before. /etc/quorvane is a bind of the lab's own folder, and the copy lands there.
    fs::copy_file(ready_.at("ca").get<std::string>(), "/etc/quorvane/sandbox-ca.pem",
                  fs::copy_options::overwrite_existing);
    fs::permissions("/etc/quorvane/sandbox-ca.pem", fs::perms(0644));
    std::string conf = "# Written by the lab: the client talks to the sandbox.\n";
    conf += "api = " +
            (options_.serviceByName
                 ? "https://" + std::string(serviceHost) + ":" + std::to_string(apiPort) + "/api"
                 : ready_.at("api").get<std::string>()) +
            "\n";
    conf += std::string("website = https://www.") + domain + "\n";
    conf += std::string("gateway-domain = ") + domain + "\n";
    conf += "ca-file = /etc/quorvane/sandbox-ca.pem\n";
    writeText("/etc/quorvane/quorvane.conf", conf, fs::perms(0644));
}

void Lab::startHelper(const std::vector<std::string>& environment) {
    // The socket's appearance is taken as the sign that the helper is up. One left by a helper
    // that was killed would end the wait too early.
    fs::remove("/run/quorvane/helper.sock");
    SpawnOptions spawnOptions;
    spawnOptions.argv = {"/opt/quorvane/libexec/quorvane-helper"};
    spawnOptions.netns = client_;
    spawnOptions.output = helperLog();
    // The environment is put together afresh, so a setting of the shell that started the lab does
    // not change the helper. What the caller passes is added behind these two.
    spawnOptions.env = std::vector<std::string>{"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C"};
    spawnOptions.env->insert(spawnOptions.env->end(), environment.begin(), environment.end());
    spawnOptions.parentDeathSignal = SIGTERM;
    helper_ = spawn(spawnOptions);
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!fs::exists("/run/quorvane/helper.sock")) {
        if (auto status = waitFor(helper_, 0ms)) {
            helper_ = -1;
            throw std::runtime_error("lab: the helper exited with status " +
                                     std::to_string(*status) + ": " + readFile(helperLog()));
        }
        if (std::chrono::steady_clock::now() > deadline) {
            throw std::runtime_error("lab: the helper did not open its socket: " +
                                     readFile(helperLog()));
        }
        std::this_thread::sleep_for(20ms);
    }
}

// Gives the helper 30 seconds to act on `signal`, then kills it. Returns its exit status, or -1
// when no helper was running or not even the kill brought a status within 5 seconds. The pid is
// forgotten in each case.
int Lab::stopHelper(int signal) {
    if (helper_ <= 0) {
        return -1;
    }
    ::kill(helper_, signal);
    auto status = waitFor(helper_, 30s, false);
    if (!status) {
        ::kill(helper_, SIGKILL);
        status = waitFor(helper_, 5s, false);
    }
    helper_ = -1;
    return status.value_or(-1);
}

// Looking also updates the state: a helper that has ended is cleared from helper_, so a later
// stopHelper() returns -1 and does not signal a number that may belong to another process by then.
bool Lab::helperRunning() {
    if (helper_ > 0 && waitFor(helper_, 0ms)) {
        helper_ = -1;
    }
    return helper_ > 0;
}

namespace {

// Shared by ctl() and ctlAsync(), so that both run the program in the same way. The sanitizer
// option matters in builds with AddressSanitizer alone, where a leak found at exit would change
// the exit status the caller looks at.
SpawnOptions ctlOptions(const std::string& netns, uid_t who,
                        const std::vector<std::string>& arguments, const fs::path& log) {
    SpawnOptions spawnOptions;
    spawnOptions.argv = {"/opt/quorvane/bin/quorvanectl"};
    spawnOptions.argv.insert(spawnOptions.argv.end(), arguments.begin(), arguments.end());
    spawnOptions.netns = netns;
    spawnOptions.output = log;
    spawnOptions.uid = who;
    spawnOptions.gid = who;
    spawnOptions.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "LANG=C", "HOME=/",
                                                "ASAN_OPTIONS=detect_leaks=0"};
    return spawnOptions;
}

}  // namespace

// Runs one command to its end and returns its status and output. On a timeout it is terminated,
// and the result is -1 with what it had written so far. The number in the file names keeps earlier
// logs; it is a plain static, so calls have to come from one thread at a time. An empty `input`
// means no input file.
CommandResult Lab::ctl(const std::vector<std::string>& arguments, std::optional<uid_t> uid,
                       std::chrono::seconds timeout, const std::string& input) {
    static int counter = 0;
    ++counter;
    fs::path log = dir_ / ("ctl-" + std::to_string(counter) + ".log");
    SpawnOptions spawnOptions = ctlOptions(client_, uid.value_or(options_.owner), arguments, log);
    fs::path in = dir_ / ("ctl-" + std::to_string(counter) + ".in");
    if (!input.empty()) {
        writeText(in, input, fs::perms(0600));
        spawnOptions.input = in;
    }
    pid_t pid = spawn(spawnOptions);
    auto status = waitFor(pid, timeout);
    if (!status) {
        terminate(pid, 1s);
    }
    std::error_code ec;
    fs::remove(in, ec);
    return {status.value_or(-1), readFile(log)};
}

// Repeats a command while another action holds it off: 40 tries with 250 ms in between, about ten
// seconds of pauses on top of the commands' own time. The refusal is known by its text, so that
// message and this search have to change together. After the last try the refusal itself is
// returned.
CommandResult Lab::ownerCommand(const std::vector<std::string>& arguments,
                                const std::string& input) {
    CommandResult result;
    for (int attempt = 0; attempt < 40; ++attempt) {
        result = ctl(arguments, std::nullopt, 170s, input);
        if (result.output.find("Another action is still running") == std::string::npos) {
            break;
        }
        std::this_thread::sleep_for(250ms);
    }
    return result;
}

// The caller has to wait for the returned process. One still running at the end is killed along
// with the rest of the client's namespace in teardown().
pid_t Lab::ctlAsync(const std::vector<std::string>& arguments, const fs::path& log) {
    return spawn(ctlOptions(client_, options_.owner, arguments, log));
}

int Lab::shell() {
    SpawnOptions spawnOptions;
    spawnOptions.argv = {"/bin/bash", "--norc", "-i"};
    spawnOptions.netns = client_;
    spawnOptions.inheritStdio = true;
    // In a process group of its own the shell would be in the terminal's background and be stopped
    // at its first read. The loop below waits an hour at a time, for as long as the session lasts.
    spawnOptions.ownGroup = false;
    spawnOptions.env = std::vector<std::string>{
        "PATH=/opt/quorvane/bin:/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C", "HOME=/root",
        "TERM=" + std::string(std::getenv("TERM") != nullptr ? std::getenv("TERM") : "dumb"),
        "PS1=[quorvane lab] \\w \\$ "};
    pid_t pid = spawn(spawnOptions);
    for (;;) {
        if (auto status = waitFor(pid, 1h, false)) {
            return *status;
        }
    }
}

CommandResult Lab::inClient(const std::vector<std::string>& argv, std::chrono::seconds timeout) {
    return inClientAs(0, argv, timeout);
}

CommandResult Lab::inClientAs(uid_t uid, const std::vector<std::string>& argv,
                              std::chrono::seconds timeout) {
    static int counter = 0;
    fs::path log = dir_ / ("client-" + std::to_string(++counter) + ".log");
    SpawnOptions spawnOptions;
    spawnOptions.argv = argv;
    spawnOptions.netns = client_;
    spawnOptions.output = log;
    // For user 0 nothing is set, and the command keeps the lab's own user, which is root, as the
    // namespaces need it.
    if (uid != 0) {
        spawnOptions.uid = uid;
        spawnOptions.gid = uid;
    }
    pid_t pid = spawn(spawnOptions);
    auto status = waitFor(pid, timeout);
    if (!status) {
        terminate(pid, 1s);
    }
    return {status.value_or(-1), readFile(log)};
}

CommandResult Lab::send(uid_t uid, const std::string& transport, const std::string& address,
                        unsigned short port, int count, std::optional<std::uint32_t> mark) {
    std::vector<std::string> argv{executable("quorvane-sandbox").string(),
                                  "--send",
                                  transport,
                                  address,
                                  std::to_string(port),
                                  std::to_string(count)};
    // countOuterPackets() tests the mark before the address, so a packet sent with the helper's
    // mark is counted as marked wherever it goes.
    if (mark) {
        argv.push_back(std::to_string(*mark));
    }
    return inClientAs(uid, argv);
}

// Ties the probe process to the object: dropping the pointer from startProbes() ends the probes,
// with two seconds of grace.
ClientProbes::~ClientProbes() {
    terminate(pid_, 2s);
}

std::unique_ptr<ClientProbes> Lab::startProbes(uid_t uid,
                                               const std::vector<std::string>& addresses) {
    static int counter = 0;
    SpawnOptions spawnOptions;
    spawnOptions.argv = {executable("quorvane-sandbox").string(), "--probe"};
    spawnOptions.argv.insert(spawnOptions.argv.end(), addresses.begin(), addresses.end());
    spawnOptions.netns = client_;
    spawnOptions.output = dir_ / ("probes-" + std::to_string(++counter) + ".log");
    // A blocked resolver must not hold the lookups for long.
    spawnOptions.env =
        std::vector<std::string>{"PATH=/usr/bin:/bin", "LANG=C", "RES_OPTIONS=timeout:1 attempts:1",
                                 "ASAN_OPTIONS=detect_leaks=0"};
    spawnOptions.parentDeathSignal = SIGTERM;
    if (uid != 0) {
        spawnOptions.uid = uid;
        spawnOptions.gid = uid;
    }
    return std::make_unique<ClientProbes>(spawn(spawnOptions));
}

CommandResult Lab::resolve(uid_t uid, const std::string& name) {
    return inClientAs(uid, {executable("quorvane-sandbox").string(), "--resolve", name});
}

std::string Lab::fetch(const std::string& host, unsigned short port, const std::string& path,
                       std::chrono::milliseconds timeout) {
    return httpRequest(client_, host, port, "GET", path, "", timeout);
}

// The control interface listens on the hub's loopback, which is why no namespace is entered here
// and the client cannot reach it. For GET `body` is ignored. The answer is parsed before the
// status is tested, so text that is not JSON throws a parse error whatever the status.
nlohmann::json Lab::control(const std::string& method, const std::string& path,
                            const nlohmann::json& body) {
    int status = 0;
    std::string answer = httpRequest(std::nullopt, "127.0.0.1", 8444, method, path,
                                     method == "GET" ? "" : body.dump(), 10s, &status);
    auto json = nlohmann::json::parse(answer);
    if (status != 200) {
        throw std::runtime_error("lab: control " + path + " answered " + std::to_string(status) +
                                 ": " + answer);
    }
    return json;
}

// Two names for one network namespace show the same inode, so comparing /proc/<pid>/ns/net with
// the client's entry finds the processes in it. The gateways' servers are called openvpn too but
// live in other namespaces and are left out. A process that ends during the walk fails the stat
// and is skipped; without a client namespace the list is empty.
std::vector<pid_t> Lab::clientOpenvpn() const {
    std::vector<pid_t> out;
    struct stat target {};
    if (::stat(("/run/netns/" + client_).c_str(), &target) != 0) {
        return out;
    }
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        auto pid = readPid(entry.path());
        struct stat ns {};
        if (!pid || ::stat((entry.path() / "ns/net").c_str(), &ns) != 0 ||
            ns.st_ino != target.st_ino) {
            continue;
        }
        std::ifstream comm(entry.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name == "openvpn") {
            out.push_back(*pid);
        }
    }
    return out;
}

void Lab::teardown() {
    // Wraps the steps so that a failure in one does not keep the later ones from running.
    // teardown() may meet a lab that is half built.
    auto quietly = [](auto&& step) {
        try {
            step();
        } catch (const std::exception&) {
        }
    };
    // The helper is asked to stop while the client's network and the sandbox are still there, so
    // it can undo its own changes. What is left in the client namespace is killed after that.
    if (helper_ > 0) {
        quietly([&] { stopHelper(SIGTERM); });
    }
    quietly([&] { killProcessesIn(client_); });
    quietly([&] { stopSandbox(); });
    for (const pid_t resolver : resolvers_) {
        quietly([&] { terminate(resolver, 2s); });
    }
    resolvers_.clear();
    // The names of the namespaces live on the lab's /run, so this has to happen before the
    // unmounting below takes that away.
    if (fs::exists("/run/netns/" + client_)) {
        quietly([&] { ip({"netns", "delete", client_}); });
    }
    // Later mounts may lie on earlier ones, as the session does on /run, so they go in reverse.
    // MNT_DETACH takes a mount out of the tree even while something still uses it.
    for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) {
        ::umount2(it->c_str(), MNT_DETACH);
    }
    mounts_.clear();
    std::error_code ec;
    // The mounts are already undone at this point; what stays is the plain folder with the logs
    // and the changes written through the overlays.
    if (std::getenv("QRV_LAB_KEEP") != nullptr) {
        std::fprintf(stderr, "lab: kept %s\n", dir_.c_str());
        return;
    }
    fs::remove_all(dir_, ec);
}

// The installed folder comes first, so it wins over the others: "/opt/x/share" with "/a:/b" gives
// "/opt/x/share:/a:/b". An unset list and an empty one both fall back to the two folders that the
// XDG base directory rules name for that case.
std::string appDataDirs(const std::filesystem::path& installed,
                        const std::optional<std::string>& users) {
    const std::string rest = users && !users->empty() ? *users : "/usr/local/share:/usr/share";
    return installed.string() + ":" + rest;
}

}  // namespace quorvane::sandbox
