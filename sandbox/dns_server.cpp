/*
 * Answers DNS queries from a fixed table of names and logs each reply. The wire helpers at the top
 * feed answerQuery, which works on bytes alone, and both transports call it with their own size
 * limit. The constructor binds a UDP and a TCP socket per address, then starts one receive loop
 * and one accept loop on each pair. Accepted connections run as separate coroutines that hold the
 * shared options and log, so they can outlast the server object. Stopping sets a shared flag
 * before closing the sockets, and the loops test that flag before touching a socket again.
 */
#include "sandbox/dns_server.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <cctype>
#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "sandbox/process.hpp"

namespace quorvane::sandbox {
namespace {

namespace fs = std::filesystem;
using asio::use_awaitable;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;

// Six 16-bit fields: id, flags and four section counts. The question starts right after them.
constexpr std::size_t headerSize = 12;
constexpr std::uint16_t classIN = 1;
constexpr std::uint16_t typeSOA = 6;
constexpr std::size_t udpLimit = 512;
// The largest size the two-byte length prefix of a TCP message can state.
constexpr std::size_t tcpLimit = 65535;
// A client that opens a connection and says nothing is not waited for.
constexpr auto tcpIdle = std::chrono::seconds(10);

// The values go unshifted into the low four bits of the answer's flags.
enum Rcode : std::uint8_t { noError = 0, formErr = 1, nxDomain = 3, notImp = 4, refused = 5 };

std::string rcodeName(std::uint8_t rcode) {
    switch (rcode) {
        case noError:
            return "NOERROR";
        case formErr:
            return "FORMERR";
        case nxDomain:
            return "NXDOMAIN";
        case notImp:
            return "NOTIMP";
        default:
            return "REFUSED";
    }
}

// Reads big-endian. The casts to unsigned char keep a byte of 0x80 or more from being
// sign-extended into the result. The caller must have checked that at + 1 lies inside the message.
std::uint16_t read16(std::string_view bytes, std::size_t at) {
    return static_cast<std::uint16_t>((static_cast<unsigned char>(bytes[at]) << 8) |
                                      static_cast<unsigned char>(bytes[at + 1]));
}

void put16(std::string& out, std::uint16_t value) {
    out.push_back(static_cast<char>(value >> 8));
    out.push_back(static_cast<char>(value & 0xff));
}

void put32(std::string& out, std::uint32_t value) {
    put16(out, static_cast<std::uint16_t>(value >> 16));
    put16(out, static_cast<std::uint16_t>(value & 0xffff));
}

// The uncompressed name at `at` (a question's name never points back),
// lower-cased, and where it ends; nullopt when it runs off the message,
// uses compression, or is longer than a name may be.
std::optional<std::pair<std::string, std::size_t>> readName(std::string_view bytes,
                                                            std::size_t at) {
    std::string name;
    std::size_t wire = 0;
    for (;;) {
        if (at >= bytes.size()) {
            return std::nullopt;
        }
        const auto length = static_cast<unsigned char>(bytes[at++]);
        ++wire;
        if (length == 0) {
            break;
        }
        // A compression pointer has its top two bits set, so its first byte is at least 192 and
        // fails the test against 63.
        if (length > 63 || at + length > bytes.size()) {
            return std::nullopt;
        }
        wire += length;
        if (wire > 255) {
            return std::nullopt;
        }
        if (!name.empty()) {
            name += '.';
        }
        for (std::size_t i = 0; i < length; ++i) {
            name += static_cast<char>(std::tolower(static_cast<unsigned char>(bytes[at + i])));
        }
        at += length;
    }
    return std::pair{name, at};
}

void putName(std::string& out, const std::string& name) {
    std::size_t start = 0;
    while (start < name.size()) {
        auto dot = name.find('.', start);
        if (dot == std::string::npos) {
            dot = name.size();
        }
        out.push_back(static_cast<char>(dot - start));
        out.append(name, start, dot - start);
        start = dot + 1;
    }
    out.push_back('\0');
}

bool within(const std::string& name, const std::string& origin) {
    return name == origin || (name.size() > origin.size() && name.ends_with(origin) &&
                              name[name.size() - origin.size() - 1] == '.');
}

// The zone's start of authority, for the time a negative answer may be kept.
void putSoa(std::string& out, const DnsZone& zone) {
    putName(out, zone.origin);
    put16(out, typeSOA);
    put16(out, classIN);
    put32(out, zone.ttl);
    // The record's data is built apart from the message because its length, which depends on the
    // origin, has to be written before it.
    std::string data;
    putName(data, "ns." + zone.origin);
    putName(data, "hostmaster." + zone.origin);
    // Serial, refresh, retry and expire, in the order the SOA record sets. The minimum field
    // follows and repeats the zone's ttl, so a resolver keeps a negative answer as long as a
    // positive one.
    for (std::uint32_t value : {1U, 3600U, 600U, 86400U}) {
        put32(data, value);
    }
    put32(data, zone.ttl);
    put16(out, static_cast<std::uint16_t>(data.size()));
    out += data;
}

std::string addressText(const asio::ip::address& address) {
    // A v4-mapped peer of a dual-stack socket reads as the IPv4 one.
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string();
    }
    return address.to_string();
}

}  // namespace

std::optional<std::string> answerQuery(const DnsZone& zone, std::string_view message,
                                       std::size_t limit, DnsQuery* asked) {
    if (message.size() < headerSize) {
        return std::nullopt;
    }
    const std::uint16_t flags = read16(message, 2);
    const bool response = (flags & 0x8000) != 0;
    const auto opcode = static_cast<std::uint8_t>((flags >> 11) & 0xf);
    const std::uint16_t questions = read16(message, 4);
    // Answering an answer could set two servers replying to each other without end.
    if (response) {
        return std::nullopt;
    }
    // The client matches the reply to its query by this id, so it is copied back unchanged.
    std::string out(message.substr(0, 2));
    std::uint8_t rcode = noError;
    std::string question;
    std::string name;
    std::uint16_t type = 0;
    std::uint16_t answers = 0;
    std::string records;
    bool negative = false;
    // Both of these errors leave the question empty, so the reply is a bare header with a question
    // count of zero.
    if (opcode != 0) {
        rcode = notImp;
    } else if (questions != 1) {
        rcode = formErr;
    } else {
        auto parsed = readName(message, headerSize);
        // The four bytes after the name are the type and the class. Without this check the two
        // reads below could run past the message.
        if (!parsed || parsed->second + 4 > message.size()) {
            return std::nullopt;
        }
        name = parsed->first;
        type = read16(message, parsed->second);
        const std::uint16_t qclass = read16(message, parsed->second + 2);
        // Copied as raw bytes, so the client gets its name back in the letter case it sent, while
        // the lookup uses the lower-cased one.
        question = std::string(message.substr(headerSize, parsed->second + 4 - headerSize));
        if (qclass != classIN || !within(name, zone.origin)) {
            rcode = refused;
        } else if (auto found = zone.addresses.find(name); found != zone.addresses.end()) {
            for (const auto& text : found->second) {
                boost::system::error_code ec;
                const auto address = asio::ip::make_address(text, ec);
                // The zone keeps both families in one list, so only addresses of the asked family
                // pass. The last test is needed for other types: type 15 with an IPv6 address
                // gives false != false and would otherwise slip through. Text that is no address
                // is passed over too.
                if (ec || (type == dnsTypeA) != address.is_v4() ||
                    (type != dnsTypeA && type != dnsTypeAAAA)) {
                    continue;
                }
                // A compression pointer: 0xc000 plus offset 12, where the question's name starts
                // behind the header.
                put16(records, 0xc00c);  // the question's name
                put16(records, type);
                put16(records, classIN);
                put32(records, zone.ttl);
                if (address.is_v4()) {
                    const auto bytes = address.to_v4().to_bytes();
                    put16(records, static_cast<std::uint16_t>(bytes.size()));
                    records.append(bytes.begin(), bytes.end());
                } else {
                    const auto bytes = address.to_v6().to_bytes();
                    put16(records, static_cast<std::uint16_t>(bytes.size()));
                    records.append(bytes.begin(), bytes.end());
                }
                ++answers;
            }
            // The name exists but has nothing of the asked type, for example AAAA for a name with
            // IPv4 addresses only. The reply is NOERROR with no answers and the SOA, which tells
            // the client not to take the name as missing.
            negative = answers == 0;
        } else {
            // A name with names below it exists, without records of its own.
            const bool above =
                name == zone.origin ||
                std::any_of(zone.addresses.begin(), zone.addresses.end(),
                            [&](const auto& entry) { return within(entry.first, name); });
            // With only "a.b.lab.test" in the zone "lab.test", asking for "b.lab.test" gives
            // NOERROR and "c.lab.test" NXDOMAIN. Both carry the SOA.
            rcode = above ? noError : nxDomain;
            negative = true;
        }
    }
    const bool authoritative = rcode == noError || rcode == nxDomain;
    // Sets the response bit and copies the opcode and the client's recursion-desired bit. An
    // NXDOMAIN for a plain query with flags 0x0100 becomes 0x8103, and 0x8503 once the
    // authoritative bit is added below.
    std::uint16_t answerFlags =
        0x8000 | static_cast<std::uint16_t>(opcode << 11) | (flags & 0x0100) | rcode;
    if (authoritative) {
        answerFlags |= 0x0400;
    }
    std::string authority;
    if (negative && authoritative) {
        putSoa(authority, zone);
    }
    // Captures answerFlags by reference, so the second call below picks up the truncation bit set
    // after the first.
    const auto section = [&](std::uint16_t count, std::uint16_t answerCount,
                             std::uint16_t authorityCount) {
        std::string header;
        put16(header, answerFlags);
        put16(header, count);
        put16(header, answerCount);
        put16(header, authorityCount);
        put16(header, 0);
        return header;
    };
    const auto questionCount = static_cast<std::uint16_t>(question.empty() ? 0 : 1);
    std::string full = out + section(questionCount, answers, authority.empty() ? 0 : 1) + question +
                       records + authority;
    // Whole records are dropped rather than cut midway. The truncation bit tells a UDP client to
    // ask again over TCP, where the limit is far larger.
    if (full.size() > limit) {
        answerFlags |= 0x0200;
        full = out + section(questionCount, 0, 0) + question;
    }
    // Written only when there is a reply, so a caller must not read it after nullopt. The count is
    // of records found, even if truncation left them out. Name and type stay empty and zero for
    // NOTIMP and FORMERR.
    if (asked != nullptr) {
        *asked = DnsQuery{name, type, rcodeName(rcode), answers};
    }
    return full;
}

// The flags 0x0100 are recursion desired alone, and the counts state one question and nothing
// else.
std::string makeQuery(std::uint16_t id, const std::string& name, std::uint16_t type) {
    std::string out;
    put16(out, id);
    put16(out, 0x0100);
    put16(out, 1);
    put16(out, 0);
    put16(out, 0);
    put16(out, 0);
    putName(out, name);
    put16(out, type);
    put16(out, classIN);
    return out;
}

// One listening address with its two sockets, both on the same port.
struct DnsServer::Sockets {
    std::string address;
    udp::socket datagrams;
    tcp::acceptor streams;
};

// What the server's coroutines read: a TCP session may outlive the server
// by its idle time, and it keeps this alive on its own.
struct DnsServer::Shared {
    DnsServerOptions options;
    std::ofstream log;
    // Set once by stop() and read by the coroutines after they resume, when the server itself may
    // be gone.
    bool stopped = false;

    void write(const DnsQuery& query, const std::string& transport, const std::string& from,
               const std::string& to) {
        if (!log.is_open()) {
            return;
        }
        const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
        nlohmann::json entry = {{"at", now},
                                {"server", options.label},
                                {"transport", transport},
                                {"from", from},
                                {"to", to},
                                {"name", query.name},
                                {"type", query.type},
                                {"rcode", query.rcode},
                                {"answers", query.answers}};
        // A queried name may hold any bytes, and dump would throw on invalid UTF-8 by default;
        // here such bytes are replaced. Control characters are escaped, so an entry stays on one
        // line.
        log << entry.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
        log.flush();
    }
};

DnsServer::DnsServer(asio::io_context& io, DnsServerOptions options)
    : shared_(std::make_shared<Shared>()) {
    shared_->options = std::move(options);
    const DnsServerOptions& settings = shared_->options;
    if (!settings.log.empty()) {
        fs::create_directories(settings.log.parent_path());
        shared_->log.open(settings.log, std::ios::app);
        if (!shared_->log) {
            throw std::runtime_error("cannot open the DNS log " + settings.log.string());
        }
    }
    // A colon marks an IPv6 address, and the protocol given to asio must match the family of the
    // descriptor it takes over.
    for (const auto& address : settings.addresses) {
        const bool v6 = address.find(':') != std::string::npos;
        int datagramFd = socketIn(settings.netns, SOCK_DGRAM, address, settings.port);
        udp::socket datagrams(io, v6 ? udp::v6() : udp::v4(), datagramFd);
        // The same port for both transports, as a client expects.
        const unsigned short bound = datagrams.local_endpoint().port();
        // With port 0 the system picks the UDP port, and the TCP socket then asks for that same
        // number.
        int streamFd = socketIn(settings.netns, SOCK_STREAM, address, bound);
        tcp::acceptor streams(io, v6 ? tcp::v6() : tcp::v4(), streamFd);
        // Held by pointer so that the references given to the coroutines stay valid when the
        // vector grows.
        sockets_.push_back(std::unique_ptr<Sockets>(
            new Sockets{address, std::move(datagrams), std::move(streams)}));
    }
    // A separate loop, so that no coroutine is started if binding a later address throws.
    for (auto& sockets : sockets_) {
        asio::co_spawn(io, serveUdp(shared_, *sockets), asio::detached);
        asio::co_spawn(io, serveTcp(shared_, *sockets), asio::detached);
    }
}

DnsServer::~DnsServer() {
    stop();
}

// Closing ends the pending receives and accepts with operation_aborted. Open TCP sessions are not
// closed here; they end at their next message or when idle. A second call does no harm, as close
// errors are ignored. Nothing here locks, so the caller must not run it at the same time as the
// coroutines.
void DnsServer::stop() {
    shared_->stopped = true;
    for (auto& sockets : sockets_) {
        boost::system::error_code ignored;
        sockets->datagrams.close(ignored);
        sockets->streams.close(ignored);
    }
}

// The index follows the order of the options' addresses. One out of range throws, and so does
// asking after stop(), when the socket is closed.
unsigned short DnsServer::port(std::size_t address) const {
    return sockets_.at(address)->datagrams.local_endpoint().port();
}

// The sockets live as long as the server; a wait on them ends when it
// closes them, before they go.
Task<void> DnsServer::serveUdp(std::shared_ptr<Shared> shared, Sockets& sockets) {
    std::string buffer(udpLimit * 8, '\0');
    for (;;) {
        udp::endpoint peer;
        auto [ec, n] = co_await sockets.datagrams.async_receive_from(asio::buffer(buffer), peer,
                                                                     asio::as_tuple(use_awaitable));
        // Tested before `sockets` is used again: after the server's destruction that reference is
        // dangling, while `shared` is still held here.
        if (ec == asio::error::operation_aborted || shared->stopped) {
            co_return;
        }
        if (ec) {
            continue;
        }
        DnsQuery asked;
        auto answer =
            answerQuery(shared->options.zone, std::string_view(buffer.data(), n), udpLimit, &asked);
        if (!answer) {
            continue;
        }
        // Logged and flushed before the answer is sent, so a client that has its answer can
        // already find the entry.
        shared->write(asked, "udp", addressText(peer.address()), sockets.address);
        co_await sockets.datagrams.async_send_to(asio::buffer(*answer), peer,
                                                 asio::as_tuple(use_awaitable));
        if (shared->stopped) {
            co_return;
        }
    }
}

Task<void> DnsServer::serveTcp(std::shared_ptr<Shared> shared, Sockets& sockets) {
    for (;;) {
        auto [ec, socket] = co_await sockets.streams.async_accept(asio::as_tuple(use_awaitable));
        if (ec == asio::error::operation_aborted || shared->stopped) {
            co_return;
        }
        if (!ec) {
            // Each connection gets its own coroutine, so a silent client does not hold up the next
            // accept. The address is copied because the session may outlive `sockets`.
            asio::co_spawn(sockets.streams.get_executor(),
                           tcpSession(shared, std::move(socket), sockets.address), asio::detached);
        }
    }
}

Task<void> DnsServer::tcpSession(std::shared_ptr<Shared> shared, tcp::socket socket,
                                 std::string local) {
    boost::system::error_code ec;
    // The client may have gone already, in which case there is no peer to name and the session
    // ends.
    const auto peer = socket.remote_endpoint(ec);
    if (ec) {
        co_return;
    }
    asio::steady_timer idle(socket.get_executor());
    for (;;) {
        // The session ends when the client is quiet too long: the timer
        // closes the socket, which ends the read.
        idle.expires_after(tcpIdle);
        // Setting a new expiry cancels the previous wait, whose handler then sees an error and
        // leaves the socket open. Each message thus gets the full idle time, which covers its
        // prefix and its body together.
        idle.async_wait([&socket](const boost::system::error_code& waited) {
            if (!waited) {
                boost::system::error_code ignored;
                socket.close(ignored);
            }
        });
        unsigned char prefix[2];
        auto [lec, ln] =
            co_await asio::async_read(socket, asio::buffer(prefix), asio::as_tuple(use_awaitable));
        if (lec) {
            break;
        }
        // The prefix is big-endian: 0x01 0x2c announces 300 bytes.
        std::string message(static_cast<std::size_t>((prefix[0] << 8) | prefix[1]), '\0');
        auto [mec, mn] =
            co_await asio::async_read(socket, asio::buffer(message), asio::as_tuple(use_awaitable));
        if (mec || shared->stopped) {
            break;
        }
        DnsQuery asked;
        auto answer = answerQuery(shared->options.zone, message, tcpLimit, &asked);
        // Unlike UDP, where one bad datagram is skipped, a message without an answer ends the
        // whole connection.
        if (!answer) {
            break;
        }
        shared->write(asked, "tcp", addressText(peer.address()), local);
        std::string framed;
        // The size fits 16 bits because answerQuery was given tcpLimit.
        put16(framed, static_cast<std::uint16_t>(answer->size()));
        framed += *answer;
        auto [wec, wn] =
            co_await asio::async_write(socket, asio::buffer(framed), asio::as_tuple(use_awaitable));
        if (wec) {
            break;
        }
    }
    // A wait still pending ends with an error, so its handler does not use its reference to the
    // socket after this coroutine's frame is gone.
    idle.cancel();
    boost::system::error_code ignored;
    socket.close(ignored);
}

std::vector<DnsLogEntry> readDnsLogs(const fs::path& directory) {
    std::vector<DnsLogEntry> out;
    std::error_code ec;
    // With the error code given, a directory that cannot be opened yields no entries instead of an
    // exception.
    for (const auto& file : fs::directory_iterator(directory, ec)) {
        if (file.path().extension() != ".jsonl") {
            continue;
        }
        std::ifstream in(file.path());
        std::string line;
        while (std::getline(in, line)) {
            // With exceptions turned off, text that does not parse gives a discarded value, which
            // is not an object.
            const auto entry = nlohmann::json::parse(line, nullptr, false);
            // A line being written as it is read is left for the next read.
            if (!entry.is_object()) {
                continue;
            }
            // The keys must match those Shared::write uses. A missing key takes the default given
            // here, but one holding the wrong type, such as a number for "name", throws.
            out.push_back({entry.value("at", std::int64_t{0}),
                           entry.value("server", ""),
                           entry.value("transport", ""),
                           entry.value("from", ""),
                           entry.value("to", ""),
                           {entry.value("name", ""), entry.value("type", std::uint16_t{0}),
                            entry.value("rcode", ""), entry.value("answers", std::size_t{0})}});
        }
    }
    return out;
}

}  // namespace quorvane::sandbox
