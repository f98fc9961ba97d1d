/*
 * Gives each sandbox node that has an address a network namespace with an OpenVPN server, a plain
 * HTTP page and a DNS resolver. start() opens the login socket first, then builds the networks,
 * then launches the servers in turn; a failure among these last two steps runs shutdown() and
 * passes the error on. A login goes from OpenVPN to checkLogin(), in a process of its own, over
 * the Unix socket to loginSession(), and comes back as an exit status. Pages and login sessions
 * are coroutines on the shared io_context, whereas launching and stopping block the calling
 * thread.
 */
#include "sandbox/gateways.hpp"

#include <net/if.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "helper/dns/dns_backend.hpp"
#include "sandbox/http_server.hpp"
#include "sandbox/process.hpp"

namespace quorvane::sandbox {
namespace {

namespace fs = std::filesystem;
using local = asio::local::stream_protocol;
using asio::use_awaitable;

std::string linkNet(const std::string& address) {
    return address.substr(0, address.rfind('.'));
}

// The login protocol: one JSON line in, "ok" or "no" out.
Task<void> loginSession(local::socket socket, Service& service) {
    asio::streambuf buffer(4096);
    auto [ec, n] =
        co_await asio::async_read_until(socket, buffer, '\n', asio::as_tuple(use_awaitable));
    std::string answer = "no\n";
    if (!ec) {
        // n counts up to and including the newline. The buffer may hold bytes that arrived after
        // it, and these stay out of the line.
        std::string line(asio::buffers_begin(buffer.data()),
                         asio::buffers_begin(buffer.data()) + static_cast<std::ptrdiff_t>(n));
        // With exceptions switched off, malformed text gives a discarded value that is no object.
        // A missing field likewise becomes null, which is no string, so both end in "no" before
        // the service is asked.
        auto request = nlohmann::json::parse(line, nullptr, false);
        if (request.is_object() && request.value("node", nlohmann::json()).is_string() &&
            request.value("username", nlohmann::json()).is_string() &&
            request.value("credential", nlohmann::json()).is_string() &&
            service.checkLogin(request["node"].get<std::string>(),
                               request["username"].get<std::string>(),
                               request["credential"].get<std::string>())) {
            answer = "ok\n";
        }
    }
    co_await asio::async_write(socket, asio::buffer(answer), asio::as_tuple(use_awaitable));
}

Task<void> acceptLogins(local::acceptor& acceptor, Service& service) {
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(use_awaitable));
        // The aborted accept is tested first: when the acceptor is closed and destroyed before
        // this coroutine resumes, the short circuit keeps it from touching the dead object through
        // the reference.
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) {
            co_return;
        }
        if (!ec) {
            asio::co_spawn(acceptor.get_executor(), loginSession(std::move(socket), service),
                           asio::detached);
        }
    }
}

// Removes the hub's end of a veth pair left by an earlier run with the same
// names. The kernel frees a deleted namespace, and the veth pairs in it,
// in the background and only once nothing holds the namespace any more, so
// a sandbox started again at once can meet its previous run's link. The
// name carries this sandbox's prefix: the link is no one else's.
void removeStaleLink(const std::string& name) {
    using namespace std::chrono_literals;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (::if_nametoindex(name.c_str()) != 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            throw std::runtime_error("the link " + name + " of an earlier run cannot be removed");
        }
        try {
            // Deleting one end of a veth pair deletes both.
            ip({"link", "delete", name});
        } catch (const std::exception&) {
            // Freed by the kernel meanwhile, or busy: looked at again.
            std::this_thread::sleep_for(20ms);
        }
    }
}

// The coroutine reads the name through the closure, so the Handler has to stay alive until the
// answer is made. The peer is a parameter and lives in the coroutine's own frame.
Handler pageHandler(std::string hostname) {
    return [hostname](HttpRequest, std::string peer) -> Task<std::optional<RawResponse>> {
        co_return RawResponse{200, "text/plain",
                              "Quorvane sandbox gateway " + hostname + "\nclient " + peer + "\n"};
    };
}

}  // namespace

Gateways::Gateways(GatewayOptions options, Service& service, Pki& pki, asio::io_context& io)
    : options_(std::move(options)), service_(service), pki_(pki), io_(io) {
    std::size_t index = 0;
    for (const auto& node : service_.nodes()) {
        if (!node.address) {
            continue;
        }
        ++index;
        gateways_.push_back({node, index, netns(index), -1, nullptr, nullptr});
    }
}

Gateways::~Gateways() {
    shutdown();
}

std::string Gateways::netns(std::size_t index) const {
    return options_.prefix + "-g" + std::to_string(index);
}

fs::path Gateways::logFile(const std::string& nodeId) const {
    return options_.directory / nodeId / "openvpn.log";
}

void Gateways::start() {
    if (!onlyOwnLinks(options_.prefix)) {
        throw std::runtime_error(
            "the gateways change links and routes: run the sandbox inside its own network "
            "namespace (the lab does this)");
    }
    // Three characters cut the process id off the lab's prefix: "qve4711" becomes "qve", so
    // namespaces left under other process ids are found too.
    for (const auto& stale : staleNamespaces(options_.prefix.substr(0, 3))) {
        run({"/usr/sbin/ip", "netns", "delete", stale});
    }
    // Set before the first thing is made, because shutdown() returns at once while this is false
    // and a failure halfway would leave the namespaces behind.
    started_ = true;
    fs::path socket = options_.directory / "login.sock";
    fs::remove(socket);
    logins_ = std::make_unique<local::acceptor>(io_, local::endpoint(socket.string()));
    asio::co_spawn(io_, acceptLogins(*logins_, service_), asio::detached);
    netSysctl("ipv4/ip_forward", "1");
    try {
        for (auto& gateway : gateways_) {
            setUp(gateway);
        }
        for (auto& gateway : gateways_) {
            if (!launch(gateway)) {
                throw std::runtime_error("the gateway " + gateway.node.id + " did not start; see " +
                                         logFile(gateway.node.id).string());
            }
        }
    } catch (...) {
        shutdown();
        throw;
    }
    // Installed last, when the gateways are up. The lambda holds `this`, so shutdown() has to
    // clear it again.
    service_.gatewaySwitch = [this](const std::string& id, bool running) {
        return setRunning(id, running);
    };
}

// Works from the link inwards: addresses and routes, then the files, the page and the resolver.
// Prefix "qve4711" and index 2 give the link ends "qve4711g2h" and "qve4711g2n"; Linux takes at
// most 15 characters for such a name, which limits the prefix.
void Gateways::setUp(Gateway& gateway) {
    const std::string& ns = gateway.netns;
    std::string net = linkNet(*gateway.node.address);
    std::string hubLink = options_.prefix + "g" + std::to_string(gateway.index) + "h";
    std::string gwLink = options_.prefix + "g" + std::to_string(gateway.index) + "n";
    removeStaleLink(hubLink);
    ip({"netns", "add", ns});
    ip({"link", "add", hubLink, "type", "veth", "peer", "name", gwLink, "netns", ns});
    ip({"addr", "add", net + ".1/24", "dev", hubLink});
    ip({"link", "set", hubLink, "up"});
    ip({"link", "set", "lo", "up"}, ns);
    ip({"addr", "add", *gateway.node.address + "/24", "dev", gwLink}, ns);
    ip({"link", "set", gwLink, "up"}, ns);
    ip({"route", "add", "default", "via", net + ".1"}, ns);
    std::string tunnelNet = "10.8." + std::to_string(gateway.index);
    ip({"route", "add", tunnelNet + ".0/24", "via", *gateway.node.address});
    netSysctl("ipv4/ip_forward", "1", ns);
    writeConfig(gateway);
    // A socket belongs to the namespace it was opened in, so the hub's io_context can serve it
    // while port 80 stays free elsewhere. The wildcard address also covers the tunnel address,
    // which appears once OpenVPN runs.
    int fd = listenIn(ns, "0.0.0.0", 80);
    gateway.page = std::make_unique<asio::ip::tcp::acceptor>(io_, asio::ip::tcp::v4(), fd);
    asio::co_spawn(io_, serve(*gateway.page, nullptr, pageHandler(service_.hostname(gateway.node))),
                   asio::detached);

    DnsServerOptions resolver;
    resolver.label = gateway.node.id;
    resolver.netns = ns;
    // On the namespace's own loopback the same addresses can exist in each gateway at once. They
    // are added before the DnsServer is made, as a server cannot normally bind an address its
    // namespace lacks.
    for (const auto address : helper::tunnelResolvers) {
        resolver.addresses.emplace_back(address);
        ip({"addr", "add", std::string(address) + "/32", "dev", "lo"}, ns);
    }
    resolver.zone = sandboxZone(service_.domain(), service_.nodes(), options_.serviceAddress,
                                tunnelNet + ".1", options_.dnsTtl);
    if (!options_.dnsLogs.empty()) {
        resolver.log = options_.dnsLogs / (gateway.node.id + ".jsonl");
    }
    gateway.resolver = std::make_unique<DnsServer>(io_, resolver);
}

void Gateways::writeConfig(const Gateway& gateway) {
    const NodeOptions& node = gateway.node;
    fs::path dir = options_.directory / node.id;
    fs::create_directories(dir);
    fs::create_directories(dir / "tmp");
    std::string host = service_.hostname(node);
    KeyPair pair = pki_.server("gateway-" + node.id, host, {host}, {});
    writeFileAtomically(dir / "server.crt", pair.certificatePem, 0644);
    writeFileAtomically(dir / "server.key", pair.keyPem, 0600);
    writeFileAtomically(dir / "ca.pem", pki_.caPem(), 0644);
    writeFileAtomically(dir / "tls-crypt.key", pki_.staticKey("tls-crypt-" + node.id) + "\n", 0600);
    std::string tunnelNet = "10.8." + std::to_string(gateway.index);
    bool udp = node.protocol == "udp";
    // OpenVPN splits this command at the spaces and appends the path of the credentials file,
    // which gives the arguments in the order checkLogin() takes them. No part of it may therefore
    // contain a space.
    std::string check = options_.checker.string() + " --check-login " +
                        (options_.directory / "login.sock").string() + " " + node.id;
    std::string config = "# Sandbox gateway " + host + "\n";
    config += "dev tun\n";
    config += std::string("proto ") + (udp ? "udp" : "tcp-server") + "\n";
    config += "local " + *node.address + "\nport " + std::to_string(node.port) + "\n";
    config += "topology subnet\nserver " + tunnelNet + ".0 255.255.255.0\n";
    config += "ca " + (dir / "ca.pem").string() + "\n";
    config += "cert " + (dir / "server.crt").string() + "\n";
    config += "key " + (dir / "server.key").string() + "\n";
    config += "dh none\n";
    config += "tls-crypt " + (dir / "tls-crypt.key").string() + "\n";
    config += "tls-version-min 1.2\n";
    config += "data-ciphers AES-256-GCM:AES-128-GCM:CHACHA20-POLY1305\n";
    config += "verify-client-cert none\nusername-as-common-name\n";
    config += "script-security 2\n";
    config += "auth-user-pass-verify \"" + check + "\" via-file\n";
    config += "tmp-dir " + (dir / "tmp").string() + "\n";
    config += "keepalive 5 30\n";
    config += "disable-dco\n";
    // OpenVPN accepts this option over UDP alone and refuses to start with it on a TCP server.
    if (udp) {
        config += "explicit-exit-notify 1\n";
    }
    config += "verb 3\n";
    writeFileAtomically(dir / "server.conf", config, 0600);
}

bool Gateways::launch(Gateway& gateway) {
    fs::path log = logFile(gateway.node.id);
    // A log of the previous run would still hold the completion message and end the wait below
    // before this server is ready.
    fs::remove(log);
    fs::path config = options_.directory / gateway.node.id / "server.conf";
    gateway.pid =
        spawn({{options_.openvpn.string(), "--config", config.string(), "--log", log.string()},
               gateway.netns,
               std::nullopt,
               std::nullopt,
               std::nullopt,
               std::nullopt,
               std::nullopt});
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < deadline) {
        // The exit is looked for in each round, so a server that fails early is reported at once
        // and not after 15 seconds. Its pid is forgotten, since the system may give the number to
        // another process.
        if (waitFor(gateway.pid, std::chrono::milliseconds(0))) {
            gateway.pid = -1;
            return false;
        }
        std::ifstream in(log);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (text.find("Initialization Sequence Completed") != std::string::npos) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    stop(gateway);
    return false;
}

void Gateways::stop(Gateway& gateway) {
    if (gateway.pid > 0) {
        terminate(gateway.pid, std::chrono::seconds(3));
        gateway.pid = -1;
    }
}

bool Gateways::setRunning(const std::string& nodeId, bool running) {
    for (auto& gateway : gateways_) {
        if (gateway.node.id != nodeId) {
            continue;
        }
        // A server that died by itself still has its pid here. Clearing it first makes a start
        // launch a new one instead of reporting the dead one as running.
        if (gateway.pid > 0 && waitFor(gateway.pid, std::chrono::milliseconds(0))) {
            gateway.pid = -1;
        }
        if (!running) {
            stop(gateway);
            return true;
        }
        return gateway.pid > 0 || launch(gateway);
    }
    return false;
}

void Gateways::shutdown() {
    if (!started_) {
        return;
    }
    started_ = false;
    service_.gatewaySwitch = nullptr;
    // All at once: each server takes a moment to tell its clients it leaves.
    for (auto& gateway : gateways_) {
        if (gateway.pid > 0) {
            ::kill(gateway.pid, SIGTERM);
        }
    }
    // The signals are already out, so the waits overlap: a later gateway has also had the time
    // spent on the earlier ones.
    for (auto& gateway : gateways_) {
        // Past a short grace the notice to clients is not worth the wait.
        terminate(gateway.pid, std::chrono::milliseconds(300));
        gateway.pid = -1;
        // Page and resolver are closed before the namespace is deleted, because a socket that is
        // still open keeps the kernel from freeing it. The acceptor object itself stays, as
        // serve() holds a reference to it.
        if (gateway.page) {
            boost::system::error_code ignored;
            gateway.page->close(ignored);
        }
        gateway.resolver.reset();
        try {
            ip({"netns", "delete", gateway.netns});
        } catch (const std::exception&) {
            // Not made yet, or already gone.
        }
    }
    if (logins_) {
        boost::system::error_code ignored;
        logins_->close(ignored);
    }
}

int checkLogin(const std::string& socket, const std::string& nodeId, const std::string& file) {
    std::ifstream in(file);
    std::string username;
    std::string credential;
    if (!std::getline(in, username) || !std::getline(in, credential)) {
        return 1;
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (fd < 0 || socket.size() >= sizeof addr.sun_path) {
        return 1;
    }
    std::memcpy(addr.sun_path, socket.c_str(), socket.size() + 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return 1;
    }
    // dump() escapes newlines inside the values, so the request stays one line. Bytes that are not
    // valid UTF-8 are replaced, where the default would throw.
    std::string line =
        nlohmann::json{{"node", nodeId}, {"username", username}, {"credential", credential}}.dump(
            -1, ' ', false, nlohmann::json::error_handler_t::replace) +
        "\n";
    bool sent =
        ::send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size());
    char answer[8] = {};
    // MSG_WAITALL waits for seven bytes or the end of the stream. "ok\n" has three, so the call
    // returns when loginSession() ends and its socket closes.
    ssize_t n = sent ? ::recv(fd, answer, sizeof answer - 1, MSG_WAITALL) : -1;
    ::close(fd);
    return n >= 2 && std::string(answer, 2) == "ok" ? 0 : 1;
}

}  // namespace quorvane::sandbox
