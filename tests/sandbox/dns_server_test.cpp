// The lab's name server: answers over UDP and TCP on loopback, read back
// as a resolver reads them, and the log of who asked.

#include "sandbox/dns_server.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <filesystem>
#include <thread>

#include "sandbox/pki.hpp"
#include "sandbox/service.hpp"

namespace quorvane::sandbox {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The zone the tests query, with 42 as its time to live. The added name has an address of each
// family, so a test can tell whether a query type picks the matching one.
DnsZone zone() {
    DnsZone z = sandboxZone("sandbox.quorvane.test", defaultNodes(), "10.77.0.1", "10.8.1.1", 42);
    z.addresses["dual.sandbox.quorvane.test"] = {"10.77.0.9", "fd77::9"};
    return z;
}

// Reads two bytes in network order, so 0x12 0x34 gives 0x1234. The casts come first because char
// may be signed, and a byte such as 0xC0 would otherwise extend its sign over the upper bits. The
// caller must keep i + 1 inside the message.
std::uint16_t at16(const std::string& m, std::size_t i) {
    return static_cast<std::uint16_t>((static_cast<unsigned char>(m[i]) << 8) |
                                      static_cast<unsigned char>(m[i + 1]));
}

// What a stub resolver reads of an answer.
struct Answer {
    std::uint16_t id = 0;
    std::uint16_t flags = 0;
    // The response code is the low four bits of the flags.
    unsigned rcode() const { return flags & 0xfU; }
    bool authoritative() const { return (flags & 0x0400) != 0; }
    bool truncated() const { return (flags & 0x0200) != 0; }
    std::vector<std::string> addresses;
    std::vector<std::uint32_t> ttls;
    // The number of authority records as the header states it; the records themselves are not
    // parsed.
    std::uint16_t authority = 0;
};

// Returns the index just past the name that starts at i. Each label is a length byte and that many
// characters, so "api" advances by 1 + 3 = 4, and a zero length ends the name.
std::size_t skipName(const std::string& m, std::size_t i) {
    while (i < m.size()) {
        const auto length = static_cast<unsigned char>(m[i]);
        if (length == 0) {
            return i + 1;
        }
        // Two set top bits mark a compression pointer. It takes two bytes and ends the name, and
        // since the name's text is not wanted here, the target is not followed.
        if ((length & 0xc0) == 0xc0) {
            return i + 2;
        }
        i += 1 + length;
    }
    throw std::runtime_error("a name runs off the answer");
}

// Reads a message in its fixed order: the 12-byte header, the questions, then the answer records.
// The position i has to be carried through every part, since names vary in length and a record can
// be found only by walking over what precedes it.
Answer parse(const std::string& m) {
    if (m.size() < 12) {
        throw std::runtime_error("short answer");
    }
    Answer a;
    a.id = at16(m, 0);
    a.flags = at16(m, 2);
    const auto questions = at16(m, 4);
    const auto answers = at16(m, 6);
    a.authority = at16(m, 8);
    std::size_t i = 12;
    for (unsigned q = 0; q < questions; ++q) {
        // The 4 covers the question's type and class, two bytes each.
        i = skipName(m, i) + 4;
    }
    for (unsigned r = 0; r < answers; ++r) {
        i = skipName(m, i);
        // After the name come type (2 bytes), class (2), time to live (4) and data length (2),
        // which makes the 10 skipped below before the address.
        const auto type = at16(m, i);
        const auto ttl = (static_cast<std::uint32_t>(at16(m, i + 4)) << 16) | at16(m, i + 6);
        const auto length = at16(m, i + 8);
        i += 10;
        // Large enough for the text of either family. A record whose type is not A is formatted as
        // IPv6, so this parser suits answers made of A and AAAA records.
        char text[INET6_ADDRSTRLEN] = {};
        ::inet_ntop(type == dnsTypeA ? AF_INET : AF_INET6, m.data() + i, text, sizeof text);
        a.addresses.emplace_back(text);
        a.ttls.push_back(ttl);
        i += length;
    }
    return a;
}

// Asks the zone directly, without a socket, under the 512-byte limit of plain DNS over UDP.
// Throwing on a missing answer fails the test with a message instead of reading an empty optional.
Answer ask(const std::string& name, std::uint16_t type) {
    auto answer = answerQuery(zone(), makeQuery(0x1234, name, type), 512);
    if (!answer) {
        throw std::runtime_error("no answer");
    }
    return parse(*answer);
}

TEST(DnsAnswer, NamesOfTheZoneGetTheirAddressesWithTheZonesTimeToLive) {
    struct Case {
        std::string name;
        std::uint16_t type;
        std::vector<std::string> addresses;
    };
    // The second row differs from the first in letter case alone: names must match regardless of
    // case.
    for (const auto& c : std::vector<Case>{
             {"api.sandbox.quorvane.test", dnsTypeA, {"10.77.0.1"}},
             {"API.Sandbox.Quorvane.TEST", dnsTypeA, {"10.77.0.1"}},
             {"page.sandbox.quorvane.test", dnsTypeA, {"10.8.1.1"}},
             {"fra1.vpn.sandbox.quorvane.test", dnsTypeA, {"10.77.2.2"}},
             {"dual.sandbox.quorvane.test", dnsTypeA, {"10.77.0.9"}},
             {"dual.sandbox.quorvane.test", dnsTypeAAAA, {"fd77::9"}},
             // A name without an IPv6 address: no data, not an error.
             {"api.sandbox.quorvane.test", dnsTypeAAAA, {}},
             {"api.sandbox.quorvane.test", 16 /* TXT */, {}},
         }) {
        SCOPED_TRACE(c.name + " type " + std::to_string(c.type));
        const Answer a = ask(c.name, c.type);
        // The answer must repeat the ID of the query, 0x1234 from ask, since a resolver matches
        // the two by it.
        EXPECT_EQ(a.id, 0x1234);
        EXPECT_EQ(a.rcode(), 0U);
        EXPECT_TRUE(a.authoritative());
        EXPECT_EQ(a.addresses, c.addresses);
        for (auto ttl : a.ttls) {
            EXPECT_EQ(ttl, 42U);
        }
        // A negative answer carries the zone's authority for its caching.
        EXPECT_EQ(a.authority, c.addresses.empty() ? 1 : 0);
    }
}

TEST(DnsAnswer, OtherNamesOfTheZoneDoNotExistAndNamesOutsideItAreRefused) {
    // Code 3 is NXDOMAIN, which the zone may state with authority about names below it. Code 5
    // further down is REFUSED, for names the zone has no say over.
    EXPECT_EQ(ask("nothing.sandbox.quorvane.test", dnsTypeA).rcode(), 3U);
    EXPECT_TRUE(ask("nothing.sandbox.quorvane.test", dnsTypeA).authoritative());
    // A name with names below it exists without addresses of its own.
    EXPECT_EQ(ask("vpn.sandbox.quorvane.test", dnsTypeA).rcode(), 0U);
    EXPECT_EQ(ask("sandbox.quorvane.test", dnsTypeA).rcode(), 0U);
    const Answer outside = ask("example.com", dnsTypeA);
    EXPECT_EQ(outside.rcode(), 5U);
    EXPECT_FALSE(outside.authoritative());
    EXPECT_TRUE(outside.addresses.empty());
    // Not below the zone, only ending like it.
    EXPECT_EQ(ask("xsandbox.quorvane.test", dnsTypeA).rcode(), 5U);
}

TEST(DnsAnswer, WhatIsNotAWellFormedQueryIsNotAnswered) {
    const std::string good = makeQuery(7, "api.sandbox.quorvane.test", dnsTypeA);
    // A real answer, offered below as if it were a query. It must be ignored, or two servers could
    // keep answering each other.
    std::string answer = *answerQuery(zone(), good, 512);
    // Twelve bytes of header and four for "api" leave four: the length 7 of "sandbox" and three of
    // its letters.
    std::string runsOff = good.substr(0, 20);
    std::string longLabel = good;
    // Byte 12, right after the header, is the length of the first label. 63 is the most a label
    // may have.
    longLabel[12] = 64;
    std::string pointer = good;
    pointer[12] = static_cast<char>(0xc0);
    for (const auto& [what, message] : std::vector<std::pair<std::string, std::string>>{
             {"empty", ""},
             {"a header cut short", good.substr(0, 11)},
             {"a name that runs off the end", runsOff},
             {"a question without its type", good.substr(0, good.size() - 3)},
             {"a label longer than 63", longLabel},
             {"a compressed question", pointer},
             {"an answer", answer},
         }) {
        EXPECT_FALSE(answerQuery(zone(), message, 512)) << what;
    }
    // Understood, but not served: refused as a resolver does.
    std::string update = good;
    // The opcode sits in bits 3 to 6 of the third byte. An unsupported one gets code 4, NOTIMP.
    update[2] = static_cast<char>(5 << 3);  // opcode UPDATE
    EXPECT_EQ(parse(*answerQuery(zone(), update, 512)).rcode(), 4U);
    std::string two = good;
    // The low byte of the question count. A query claiming two questions is answered with code 1,
    // FORMERR.
    two[5] = 2;
    EXPECT_EQ(parse(*answerQuery(zone(), two, 512)).rcode(), 1U);
}

TEST(DnsAnswer, AnAnswerLargerThanTheTransportCarriesIsTruncated) {
    DnsZone big = zone();
    // Forty IPv6 addresses take 640 bytes even without their record headers, so the answer cannot
    // fit into 512.
    for (int i = 0; i < 40; ++i) {
        big.addresses["many.sandbox.quorvane.test"].push_back("fd77::" + std::to_string(i + 1));
    }
    const auto query = makeQuery(9, "many.sandbox.quorvane.test", dnsTypeAAAA);
    const Answer cut = parse(*answerQuery(big, query, 512));
    EXPECT_TRUE(cut.truncated());
    // A truncated answer carries no addresses rather than the first few, so a client cannot
    // mistake a part for the whole.
    EXPECT_TRUE(cut.addresses.empty());
    // 65535 is the largest length the two-byte prefix of DNS over TCP can state.
    const Answer whole = parse(*answerQuery(big, query, 65535));
    EXPECT_FALSE(whole.truncated());
    EXPECT_EQ(whole.addresses.size(), 40U);
}

class DnsServerOnLoopback : public ::testing::Test {
protected:
    void SetUp() override {
        // The random suffix keeps runs that happen at the same time from sharing a log directory.
        log_ = fs::temp_directory_path() / ("quorvane-dns-test-" + randomHex(6));
        DnsServerOptions options;
        options.label = "lan";
        options.addresses = {"127.0.0.1"};
        // Port 0 lets the system choose a free one, which the test then asks the server for.
        options.port = 0;
        options.zone = zone();
        options.log = log_ / "lan.jsonl";
        // Built before the thread starts, so construction does not overlap with handlers running
        // on the loop.
        server_ = std::make_unique<DnsServer>(io_, options);
        thread_ = std::thread([this] { io_.run(); });
    }
    void TearDown() override {
        // The server is destroyed on the loop's own thread, so this cannot happen in the middle of
        // one of its handlers there. The posted call counts as work, so it still runs after the
        // guard is released.
        asio::post(io_, [this] { server_.reset(); });
        work_.reset();
        // Joining comes before the log directory is removed, so the loop has stopped by then.
        thread_.join();
        fs::remove_all(log_);
    }

    sockaddr_in address() const {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port_);
        ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
        return to;
    }

    // One datagram there, the answer back (nullopt after a second).
    std::optional<std::string> overUdp(const std::string& message) const {
        // A new socket for each call gets its own local port, so a late answer to an earlier query
        // is not taken for this one.
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        auto to = address();
        ::sendto(fd, message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&to),
                 sizeof to);
        pollfd p{fd, POLLIN, 0};
        std::optional<std::string> out;
        if (::poll(&p, 1, 1000) == 1) {
            char buffer[4096];
            const auto n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n > 0) {
                out = std::string(buffer, static_cast<std::size_t>(n));
            }
        }
        ::close(fd);
        return out;
    }

    // Several framed queries over one connection, each answer read back.
    std::vector<std::string> overTcp(const std::vector<std::string>& messages) const {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        auto to = address();
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
        // A server that stays silent ends the read after two seconds instead of hanging the test.
        timeval tv{2, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::vector<std::string> answers;
        for (const auto& message : messages) {
            // Over TCP a message follows its length in two bytes, high byte first: 300 bytes would
            // be announced as 1 and 44.
            std::string framed{static_cast<char>(message.size() >> 8),
                               static_cast<char>(message.size() & 0xff)};
            framed += message;
            ::send(fd, framed.data(), framed.size(), MSG_NOSIGNAL);
            unsigned char prefix[2];
            // MSG_WAITALL waits for both bytes, as TCP may deliver them apart. A closed connection
            // or a timeout gives fewer and ends the loop, so the caller sees fewer answers than
            // queries.
            if (::recv(fd, prefix, 2, MSG_WAITALL) != 2) {
                break;
            }
            std::string answer(static_cast<std::size_t>((prefix[0] << 8) | prefix[1]), '\0');
            if (::recv(fd, answer.data(), answer.size(), MSG_WAITALL) !=
                static_cast<ssize_t>(answer.size())) {
                break;
            }
            answers.push_back(answer);
        }
        ::close(fd);
        return answers;
    }

    // Declared before the guard and the server, which use it; members are destroyed in reverse
    // order, so it outlives both.
    asio::io_context io_;
    // Keeps run() from returning while the server has nothing pending. Optional so that TearDown
    // can release it and let the thread finish.
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{
        asio::make_work_guard(io_)};
    std::unique_ptr<DnsServer> server_;
    std::thread thread_;
    fs::path log_;
    unsigned short port_ = 0;
};

TEST_F(DnsServerOnLoopback, AnswersOverBothTransportsOnOnePortAndLogsWhoAsked) {
    port_ = server_->port();
    ASSERT_NE(port_, 0);

    const auto udp = overUdp(makeQuery(1, "api.sandbox.quorvane.test", dnsTypeA));
    ASSERT_TRUE(udp);
    EXPECT_EQ(parse(*udp).addresses, std::vector<std::string>{"10.77.0.1"});
    // A malformed datagram gets no answer, and the server goes on.
    EXPECT_FALSE(overUdp("garbage"));
    const auto missing = overUdp(makeQuery(2, "gone.sandbox.quorvane.test", dnsTypeA));
    ASSERT_TRUE(missing);
    EXPECT_EQ(parse(*missing).rcode(), 3U);

    // Both queries share one connection. The answers are expected in the order asked, with IDs 3
    // and 4 telling them apart.
    const auto answers = overTcp({makeQuery(3, "page.sandbox.quorvane.test", dnsTypeA),
                                  makeQuery(4, "dual.sandbox.quorvane.test", dnsTypeAAAA)});
    ASSERT_EQ(answers.size(), 2U);
    EXPECT_EQ(parse(answers[0]).id, 3);
    EXPECT_EQ(parse(answers[0]).addresses, std::vector<std::string>{"10.8.1.1"});
    EXPECT_EQ(parse(answers[1]).addresses, std::vector<std::string>{"fd77::9"});
    // A malformed query closes the connection unanswered.
    EXPECT_TRUE(overTcp({"xx"}).empty());

    const auto logged = readDnsLogs(log_);
    // Two entries over UDP and two over TCP, in the order asked. The malformed "garbage" and "xx"
    // leave no entry, while the query for a name that does not exist does.
    ASSERT_EQ(logged.size(), 4U);
    EXPECT_EQ(logged[0].server, "lan");
    EXPECT_EQ(logged[0].transport, "udp");
    EXPECT_EQ(logged[0].from, "127.0.0.1");
    EXPECT_EQ(logged[0].to, "127.0.0.1");
    EXPECT_EQ(logged[0].query.name, "api.sandbox.quorvane.test");
    EXPECT_EQ(logged[0].query.rcode, "NOERROR");
    EXPECT_EQ(logged[1].query.rcode, "NXDOMAIN");
    EXPECT_EQ(logged[2].transport, "tcp");
    EXPECT_EQ(logged[3].query.type, dnsTypeAAAA);
}

}  // namespace
}  // namespace quorvane::sandbox
