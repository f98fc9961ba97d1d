// The c-ares lookup against a resolver of the test's own, inside a network
// namespace of its own, behind nftables rules that drop every DNS packet
// without the helper's mark: an answer proves both the query and its mark.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "core/api/service_names.hpp"

namespace quorvane::test {
namespace {

using namespace std::chrono_literals;

// Answers every A question for "service.quorvane.test" with 10.20.30.40
// and `ttl`; AAAA and every other name with no records. One datagram at a
// time, until stopped.
class TinyResolver {
public:
    // The result of bind is kept instead of thrown, because a constructor cannot use ASSERT; tests
    // check bound() first. The socket is bound before the thread starts, so a query sent right
    // after construction waits in the socket's queue until serve() reads it.
    TinyResolver(const char* address, std::uint32_t ttl) : ttl_{ttl} {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in self{};
        self.sin_family = AF_INET;
        self.sin_port = htons(53);
        ::inet_pton(AF_INET, address, &self.sin_addr);
        bound_ = ::bind(fd_, reinterpret_cast<const sockaddr*>(&self), sizeof self) == 0;
        // The 50 ms timeout makes recvfrom return -1 regularly, so serve() looks at stop_ again.
        // Without it the join in the destructor could wait for a datagram that does not come.
        timeval tick{.tv_sec = 0, .tv_usec = 50'000};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
        thread_ = std::thread([this] { serve(); });
    }
    ~TinyResolver() {
        // Stop, join, close, in this order: closing first would leave serve() reading a descriptor
        // number that the process may already have given to something else.
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    TinyResolver(const TinyResolver&) = delete;
    TinyResolver& operator=(const TinyResolver&) = delete;

    bool bound() const { return bound_; }
    int questions() const { return questions_; }

private:
    void serve() {
        std::array<unsigned char, 512> packet{};
        while (!stop_) {
            sockaddr_storage peer{};
            socklen_t length = sizeof peer;
            const ssize_t n = ::recvfrom(fd_, packet.data(), packet.size(), 0,
                                         reinterpret_cast<sockaddr*>(&peer), &length);
            // A DNS header has 12 bytes. The test also covers the -1 of a timeout, since n is
            // signed.
            if (n < 12) {
                continue;
            }
            // Counted before the question is parsed, so an AAAA question or one for another name
            // counts too.
            ++questions_;
            // The question: labels up to the root, then type and class.
            std::size_t at = 12;
            std::string name;
            while (at < static_cast<std::size_t>(n) && packet[at] != 0) {
                const std::size_t label = packet[at];
                name += (name.empty() ? "" : ".") +
                        std::string(reinterpret_cast<const char*>(&packet[at + 1]), label);
                at += label + 1;
            }
            // One byte for the root label and two each for type and class. In
            // "service.quorvane.test" the labels start at 12, 20 and 29 and the root is at 34, so
            // the question ends at 39.
            const std::size_t questionEnd = at + 5;
            if (questionEnd > static_cast<std::size_t>(n)) {
                continue;
            }
            const unsigned type = (static_cast<unsigned>(packet[at + 1]) << 8U) | packet[at + 2];
            const bool answered = name == "service.quorvane.test" && type == 1;
            // The reply starts as a copy of the header and question, which keeps the query's ID
            // that the client matches replies by. Whatever followed the question in the query is
            // left out.
            std::vector<unsigned char> reply(packet.begin(),
                                             packet.begin() + static_cast<long>(questionEnd));
            reply[2] = 0x81;
            reply[3] = name == "service.quorvane.test" ? 0x80 : 0x83;  // NXDOMAIN otherwise
            reply[6] = 0;
            reply[7] = answered ? 1 : 0;
            // The authority and additional counts go to zero because the copied header may still
            // count records that were cut off with the end of the query.
            reply[8] = reply[9] = reply[10] = reply[11] = 0;
            if (answered) {
                // 0xC0 0x0C is a compression pointer to offset 12, the name in the question. Type
                // A, class IN, the time to live with its high byte first (42 gives 0, 0, 0, 42)
                // and a data length of 4 follow.
                const unsigned char record[] = {0xC0,
                                                0x0C,
                                                0,
                                                1,
                                                0,
                                                1,
                                                static_cast<unsigned char>(ttl_ >> 24U),
                                                static_cast<unsigned char>(ttl_ >> 16U),
                                                static_cast<unsigned char>(ttl_ >> 8U),
                                                static_cast<unsigned char>(ttl_),
                                                0,
                                                4,
                                                10,
                                                20,
                                                30,
                                                40};
                reply.insert(reply.end(), std::begin(record), std::end(record));
            }
            ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&peer),
                     length);
        }
    }

    std::uint32_t ttl_;
    int fd_ = -1;
    bool bound_ = false;
    // Atomic, like questions_, because the test's thread and the resolver's thread both use it
    // without a lock.
    std::atomic<bool> stop_{false};
    std::atomic<int> questions_{0};
    std::thread thread_;
};

class MarkedLookup : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root (a network namespace)";
        }
        if (!std::filesystem::exists("/usr/sbin/nft")) {
            GTEST_SKIP() << "nftables is not installed (scripts/install-deps)";
        }
        // On Linux this moves the calling thread into a new, empty network namespace; the shell
        // commands and the resolver thread started later inherit it. SetUp runs for each test, so
        // the address and the table below are added to a fresh namespace each time.
        ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << std::strerror(errno);
        // A new namespace starts with its loopback down. The rule matches destination port 53, so
        // unmarked queries are dropped while the resolver's replies, which come from port 53,
        // pass.
        ASSERT_EQ(std::system("ip link set lo up && ip addr add 127.0.0.2/8 dev lo && "
                              "nft add table inet probe && nft add chain inet probe out "
                              "'{ type filter hook output priority 0; }' && "
                              "nft add rule inet probe out udp dport 53 meta mark != 0x5156 drop"),
                  0);
    }
};

TEST_F(MarkedLookup, TheHelpersOwnQueryIsAnsweredWithItsTimeToLive) {
    const TinyResolver resolver{"127.0.0.2", 42};
    ASSERT_TRUE(resolver.bound());
    const auto answer = lookUpMarked("service.quorvane.test", {"127.0.0.2"});
    EXPECT_EQ(answer.addresses, std::vector<std::string>{"10.20.30.40"});
    EXPECT_EQ(answer.ttl, 42s);
    // A lower bound, because one lookup may ask for A and AAAA and may repeat a question.
    EXPECT_GE(resolver.questions(), 1);

    const auto none = lookUpMarked("elsewhere.quorvane.test", {"127.0.0.2"});
    EXPECT_TRUE(none.addresses.empty());
}

TEST_F(MarkedLookup, AResolverThatNeverAnswersEndsTheLookupWithinItsBound) {
    // 127.0.0.3 listens nowhere, 127.0.0.2 answers: the second server is
    // asked once the first one failed.
    const TinyResolver resolver{"127.0.0.2", 42};
    const auto began = std::chrono::steady_clock::now();
    const auto answer = lookUpMarked("service.quorvane.test", {"127.0.0.3", "127.0.0.2"}, 300ms);
    EXPECT_EQ(answer.addresses, std::vector<std::string>{"10.20.30.40"});
    // Far above the 300 ms given to the lookup, so a slow machine does not fail the test but a
    // lookup that hangs does.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);

    const auto silent = lookUpMarked("service.quorvane.test", {"127.0.0.3"}, 200ms);
    EXPECT_TRUE(silent.addresses.empty());
}

}  // namespace
}  // namespace quorvane::test
