#pragma once

// The lab's name servers: small authoritative DNS servers over UDP and TCP
// for one zone (the sandbox's domain), as a network's resolver answers for
// it. A name of the zone gets its A and AAAA records with the zone's time
// to live; another name of the zone NXDOMAIN, a name outside it REFUSED (no
// recursion), and what is not a well-formed query no answer at all. Every
// query answered is appended to a log, one JSON object a line, so that a
// test can tell who asked what, from where and through which server.
//
// One runs on the LAN side of the client (the resolver its resolver file
// names, and the public resolvers' addresses as the internet answers them);
// one behind each gateway at the tunnel's resolver addresses.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/async/task.hpp"

namespace quorvane::sandbox {

struct DnsZone {
    std::string origin;  // lower case, no trailing dot: "sandbox.quorvane.test"
    // Lower-case names (no trailing dot) and their IPv4 and IPv6 addresses.
    std::map<std::string, std::vector<std::string>> addresses;
    std::uint32_t ttl = 60;
};

// What one query asked and how it was answered.
struct DnsQuery {
    std::string name;  // lower case, no trailing dot
    std::uint16_t type = 0;
    std::string rcode;  // "NOERROR", "NXDOMAIN", "REFUSED", "NOTIMP", "FORMERR"
    std::size_t answers = 0;
};

inline constexpr std::uint16_t dnsTypeA = 1;
inline constexpr std::uint16_t dnsTypeAAAA = 28;

// The answer to `message` for `zone`, or nullopt when it is not a query
// to answer (too short, an answer itself, a name that runs off its end).
// `limit` is the largest answer the transport carries (512 for UDP): a
// larger one is cut to its question with the truncation bit set.
std::optional<std::string> answerQuery(const DnsZone& zone, std::string_view message,
                                       std::size_t limit, DnsQuery* asked = nullptr);

// A query for `name` and `type` with `id`, recursion desired: for tests
// and the lab's own lookups.
std::string makeQuery(std::uint16_t id, const std::string& name, std::uint16_t type);

struct DnsServerOptions {
    std::string label;                   // in the log: "lan", a gateway's node id
    std::optional<std::string> netns;    // the network namespace to serve in
    std::vector<std::string> addresses;  // IPv4 or IPv6 addresses to listen on
    unsigned short port = 53;            // 0: any free port (tests)
    DnsZone zone;
    std::filesystem::path log;  // appended to; empty: no log
};

// Serves until stop() or its destruction; the sockets are bound by the
// constructor (throws when one cannot be).
class DnsServer {
public:
    DnsServer(asio::io_context& io, DnsServerOptions options);
    ~DnsServer();
    DnsServer(const DnsServer&) = delete;
    DnsServer& operator=(const DnsServer&) = delete;

    void stop();
    // The port the sockets of `address` are bound to.
    unsigned short port(std::size_t address = 0) const;

private:
    struct Sockets;
    struct Shared;
    static Task<void> serveUdp(std::shared_ptr<Shared> shared, Sockets& sockets);
    static Task<void> serveTcp(std::shared_ptr<Shared> shared, Sockets& sockets);
    static Task<void> tcpSession(std::shared_ptr<Shared> shared, asio::ip::tcp::socket socket,
                                 std::string local);

    std::shared_ptr<Shared> shared_;
    std::vector<std::unique_ptr<Sockets>> sockets_;
};

// One entry of a server's log.
struct DnsLogEntry {
    std::int64_t at = 0;  // milliseconds since the epoch
    std::string server;   // the label
    std::string transport;
    std::string from;  // the asking address
    std::string to;    // the server's address that was asked
    DnsQuery query;
};

// The entries of every "*.jsonl" log under `directory`, in no set order
// between files.
std::vector<DnsLogEntry> readDnsLogs(const std::filesystem::path& directory);

}  // namespace quorvane::sandbox
