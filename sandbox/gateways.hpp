#pragma once

// The sandbox's gateways: for every node a network namespace linked to the
// sandbox's own namespace (the "hub"), a real OpenVPN server in it with a
// certificate for the node's host name and a tls-crypt key, logins checked
// against the grants the service issued, and a small HTTP page behind the
// tunnel that tells the caller which gateway answered and from where the
// request came.
//
//   client ns --veth-- hub ns (account service) --veth-- gateway ns 1..n
//
// Node i uses the link net of its address (a.b.c.2, hub a.b.c.1) and the
// tunnel net 10.8.i.0/24 (gateway 10.8.i.1), routed back through it. Behind
// each gateway the tunnel's resolvers answer at the addresses the helper
// points DNS at, for the sandbox's names, with the page's name at that
// gateway's own tunnel address: what a page fetched by name shows tells
// which tunnel the lookup went through.

#include <sys/types.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sandbox/dns_server.hpp"
#include "sandbox/pki.hpp"
#include "sandbox/service.hpp"

namespace quorvane::sandbox {

struct GatewayOptions {
    std::string prefix;               // namespace and link names start with it
    std::filesystem::path directory;  // configurations, logs, the login socket
    std::filesystem::path checker;    // this executable, run as the login check
    std::filesystem::path openvpn = "/usr/sbin/openvpn";
    std::string serviceAddress;  // where the account service's name points
    // The resolvers' query logs ("<node id>.jsonl"); none when empty.
    std::filesystem::path dnsLogs;
    std::uint32_t dnsTtl = 60;
};

class Gateways {
public:
    Gateways(GatewayOptions options, Service& service, Pki& pki, asio::io_context& io);
    ~Gateways();

    // Makes the namespaces and links and starts every gateway; throws with
    // the reason when one cannot be set up (what was made is undone).
    void start();
    // Stops every gateway and removes the namespaces.
    void shutdown();

    // Starts or stops one node's OpenVPN server.
    bool setRunning(const std::string& nodeId, bool running);

    std::string netns(std::size_t index) const;
    std::filesystem::path logFile(const std::string& nodeId) const;

private:
    struct Gateway {
        NodeOptions node;
        std::size_t index = 0;
        std::string netns;
        pid_t pid = -1;
        std::unique_ptr<asio::ip::tcp::acceptor> page;
        std::unique_ptr<DnsServer> resolver;
    };

    void setUp(Gateway& gateway);
    void writeConfig(const Gateway& gateway);
    bool launch(Gateway& gateway);
    void stop(Gateway& gateway);

    GatewayOptions options_;
    Service& service_;
    Pki& pki_;
    asio::io_context& io_;
    std::vector<Gateway> gateways_;
    std::unique_ptr<asio::local::stream_protocol::acceptor> logins_;
    bool started_ = false;
};

// The login check that OpenVPN runs for every client ("via-file"): asks the
// sandbox over its socket and returns the exit status OpenVPN wants.
int checkLogin(const std::string& socket, const std::string& nodeId, const std::string& file);

}  // namespace quorvane::sandbox
