// One connection of the helper's socket on its own: a socket pair, the
// test's end written and read by hand, the connection's coroutines run on an
// io_context the test drives.

#include "helper/daemon/connection.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "core/records/frame.hpp"

namespace quorvane::helper {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

// An hour is far beyond the minute runUntil allows, so a test using this deadline cannot pass
// because the deadline ran out.
SteadyTime later() {
    return std::chrono::steady_clock::now() + 1h;
}

// Built from encodeFrameHeader alone, so that the expected bytes do not come from the connection
// under test.
std::string framed(std::string_view payload) {
    const auto header = encodeFrameHeader(static_cast<std::uint32_t>(payload.size()));
    return std::string(header.begin(), header.end()) + std::string(payload);
}

// Listing the directory opens a descriptor itself, which is counted as well. That is the same in
// each call, so compare two results and do not read one as an exact number.
std::size_t openDescriptors() {
    const auto entries = std::filesystem::directory_iterator{"/proc/self/fd"};
    return static_cast<std::size_t>(std::distance(begin(entries), end(entries)));
}

// Holds a socket pair: the connection owns one end, the tests write and read the other as the
// client. Nothing in the connection advances unless a test runs the io_context, through runUntil
// or poll.
class ConnectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
        const int on = 1;
        // Makes the kernel attach the sender's credentials to what this end receives. It is set
        // before any test sends, so no bytes arrive without them.
        ASSERT_EQ(::setsockopt(fds[0], SOL_SOCKET, SO_PASSCRED, &on, sizeof on), 0);
        client = fds[1];
        // The expected peer is this process, since the test itself does the writing.
        connection.emplace(io.get_executor(), UniqueFd{fds[0]}, peer);
    }

    void TearDown() override {
        connection.reset();
        if (client >= 0) {
            ::close(client);
        }
    }

    void send(std::string_view bytes) const {
        ASSERT_EQ(::send(client, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
    }

    // Bytes sent to the connection that it has not read yet.
    int unread() const {
        int count = 0;
        ::ioctl(connection->descriptor(), FIONREAD, &count);
        return count;
    }

    // Runs the loop until `done` holds, for at most a minute.
    template <class Done>
    void runUntil(Done done) {
        // Bounds a test that hangs; the assertion after the loop then reports it as a failure.
        const auto bound = std::chrono::steady_clock::now() + 60s;
        while (!done() && std::chrono::steady_clock::now() < bound) {
            // An io_context stops once it runs out of work, and run_one_for would return at once
            // from then on until it is restarted.
            if (io.stopped()) {
                io.restart();
            }
            // Short slices let done be asked again even when no handler runs, which matters where
            // done looks at the socket or reads from it.
            io.run_one_for(100ms);
        }
        ASSERT_TRUE(done());
    }

    template <class T>
    void start(Task<T> task, std::optional<T>& result) {
        // The result is written through a reference when the coroutine ends, so the optional has
        // to outlive it. An empty optional means still running; an exception fails the test.
        asio::co_spawn(io, std::move(task), [&result](std::exception_ptr error, T value) {
            ASSERT_FALSE(error);
            result = value;
        });
    }

    void close() {
        ::close(client);
        // Marks the end as closed, so TearDown does not close the same number a second time.
        client = -1;
    }

    // Declared before the connection and so destroyed after it, since the connection was given its
    // executor.
    asio::io_context io;
    pid_t peer = ::getpid();
    int client = -1;
    std::optional<Connection> connection;
};

TEST_F(ConnectionTest, AFrameArrivingAByteAtATimeIsReadWhole) {
    const std::string frame = framed(R"({"operation":"status"})");
    std::string header(frameHeaderBytes, '\0');
    std::optional<std::size_t> got;
    start(connection->readAtLeast(header.data(), header.size(), header.size(), later()), got);
    io.poll();
    // Nothing there yet: the read would block, so the connection waits.
    EXPECT_TRUE(connection->waiting());
    for (std::size_t i = 0; i < header.size(); ++i) {
        send(frame.substr(i, 1));
        // Waits until the byte has been taken before sending the next; otherwise several could
        // pile up and be read in one go.
        runUntil([&] { return unread() == 0; });
    }
    runUntil([&] { return got.has_value(); });
    EXPECT_EQ(*got, header.size());
    EXPECT_FALSE(connection->waiting());

    std::string payload(frame.size() - header.size(), '\0');
    std::optional<bool> whole;
    start(connection->read(payload.data(), payload.size(), later()), whole);
    for (std::size_t i = header.size(); i < frame.size(); ++i) {
        // Here the connection's own waiting state paces the bytes: it has used up what came and is
        // back to waiting.
        runUntil([&] { return connection->waiting(); });
        send(frame.substr(i, 1));
    }
    runUntil([&] { return whole.has_value(); });
    EXPECT_TRUE(*whole);
    EXPECT_EQ(header + payload, frame);
    // Holds over many separate reads, each bringing its own credentials.
    EXPECT_TRUE(connection->writtenByPeer());
}

// The least asked for is a header, the most is the buffer's 8 bytes. All 8 are there, so all are
// taken, though they reach past the end of the frame; the rest stays unread.
TEST_F(ConnectionTest, OneCallTakesWhatIsThereUpToTheBuffer) {
    const std::string frame = framed("{}") + "past the frame";
    send(frame);
    std::string buffer(8, '\0');
    std::optional<std::size_t> got;
    start(connection->readAtLeast(buffer.data(), frameHeaderBytes, buffer.size(), later()), got);
    runUntil([&] { return got.has_value(); });
    EXPECT_EQ(*got, buffer.size());
    EXPECT_EQ(buffer, frame.substr(0, buffer.size()));
}

TEST_F(ConnectionTest, AReplyLargerThanTheSocketTakesWaitsForTheClient) {
    // Small buffers on both ends, so that the 1 MiB payload cannot fit in the socket at once.
    const int small = 4096;
    ::setsockopt(connection->descriptor(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    ::setsockopt(client, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    std::string payload(1 << 20, '\0');
    for (std::size_t i = 0; i < payload.size(); ++i) {
        // A period of 251 does not divide the usual block sizes: losing 4096 bytes would shift the
        // pattern by 4096 - 16 * 251 = 80, so a lost or repeated block shows in the comparison.
        payload[i] = static_cast<char>(i % 251);
    }
    std::optional<bool> written;
    start(connection->writeFrame(payload, later()), written);
    io.poll();
    EXPECT_TRUE(connection->waiting());  // the socket took part and said EAGAIN
    std::string received;
    char chunk[65536];
    // The condition is also the client: each time it is asked it takes a chunk, which makes room
    // for the writer to go on.
    runUntil([&] {
        const ssize_t n = ::recv(client, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n > 0) {
            received.append(chunk, static_cast<std::size_t>(n));
        }
        // The writer can finish while its last bytes still lie in the socket, so the loop ends
        // only when a read finds nothing more.
        return written.has_value() && n <= 0;
    });
    EXPECT_TRUE(*written);
    EXPECT_EQ(received, framed(payload));
}

TEST_F(ConnectionTest, TheDeadlineEndsTheWaitForAClientThatStalls) {
    // Half a header, then nothing.
    send(framed("{}").substr(0, 2));
    std::string header(frameHeaderBytes, '\0');
    std::optional<std::size_t> got;
    start(connection->readAtLeast(header.data(), header.size(), header.size(),
                                  std::chrono::steady_clock::now() + 50ms),
          got);
    runUntil([&] { return got.has_value(); });
    // Two bytes did arrive, yet the result is 0: less than the minimum is reported as nothing, not
    // as a partial count.
    EXPECT_EQ(*got, 0u);
    EXPECT_FALSE(connection->waiting());
}

// The client never reads, so the socket fills and the rest of the frame cannot leave. The write
// reports false even though part of it has gone out.
TEST_F(ConnectionTest, TheDeadlineEndsAWriteTheClientDoesNotTake) {
    const int small = 4096;
    ::setsockopt(connection->descriptor(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    const std::string payload(1 << 20, 'x');
    std::optional<bool> written;
    start(connection->writeFrame(payload, std::chrono::steady_clock::now() + 50ms), written);
    runUntil([&] { return written.has_value(); });
    EXPECT_FALSE(*written);
}

TEST_F(ConnectionTest, WhatIsAlreadyThereIsReadEvenPastTheDeadline) {
    send(framed("{}"));
    std::string frame(frameHeaderBytes + 2, '\0');
    std::optional<bool> whole;
    // The deadline passed a second ago. The read has to try the socket first and look at the
    // deadline only if it would have to wait.
    start(connection->read(frame.data(), frame.size(), std::chrono::steady_clock::now() - 1s),
          whole);
    runUntil([&] { return whole.has_value(); });
    EXPECT_TRUE(*whole);
    EXPECT_EQ(frame, framed("{}"));
}

TEST_F(ConnectionTest, AWaitingConnectionHoldsNoPidfdAndCanBeEvicted) {
    // Any open descriptor will do here; the test only looks at whether it is let go once the
    // connection starts to wait.
    connection->pidfd.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    std::string header(frameHeaderBytes, '\0');
    std::optional<std::size_t> got;
    start(connection->readAtLeast(header.data(), header.size(), header.size(), later()), got);
    runUntil([&] { return connection->waiting(); });
    EXPECT_FALSE(connection->pidfd);
    connection->evict();
    // Evicting has to wake the suspended read, whose own deadline is an hour away, and it ends
    // with 0.
    runUntil([&] { return got.has_value(); });
    EXPECT_EQ(*got, 0u);
    EXPECT_TRUE(connection->evicted());
    // Its socket is closed: a later read fails at once.
    std::optional<bool> again;
    start(connection->read(header.data(), header.size(), later()), again);
    runUntil([&] { return again.has_value(); });
    EXPECT_FALSE(*again);
}

TEST_F(ConnectionTest, AClientThatHangsUpEndsTheRead) {
    // The s suffix keeps both zero bytes; as a plain literal the text would end at the first one
    // and nothing would be sent.
    send("\0\0"s);
    close();
    std::string header(frameHeaderBytes, '\0');
    std::optional<std::size_t> got;
    start(connection->readAtLeast(header.data(), header.size(), header.size(), later()), got);
    runUntil([&] { return got.has_value(); });
    // The two bytes sent before the hang-up are fewer than a header, so they are not reported.
    EXPECT_EQ(*got, 0u);
}

TEST_F(ConnectionTest, AWriteToAClientThatLeftFailsWithoutASignal) {
    struct sigaction byDefault {};
    // A test runner may have SIGPIPE ignored, which would hide a missing guard; the default action
    // is put in place for the write and the earlier one restored afterwards.
    byDefault.sa_handler = SIG_DFL;
    struct sigaction previous {};
    ::sigaction(SIGPIPE, &byDefault, &previous);  // a SIGPIPE would end the test
    close();
    std::optional<bool> written;
    start(connection->writeFrame("reply", later()), written);
    runUntil([&] { return written.has_value(); });
    ::sigaction(SIGPIPE, &previous, nullptr);
    EXPECT_FALSE(*written);
}

TEST_F(ConnectionTest, BytesOfAnotherWriterAreNotThePeers) {
    // The duplicate is made before emplace destroys the old connection, so the socket stays open
    // under the new one. The expected pid is now one that is not the sender's.
    connection.emplace(io.get_executor(), UniqueFd{::dup(connection->descriptor())}, peer + 1);
    send(framed("{}"));
    std::string frame(frameHeaderBytes + 2, '\0');
    std::optional<bool> whole;
    start(connection->read(frame.data(), frame.size(), later()), whole);
    runUntil([&] { return whole.has_value(); });
    // The bytes are still delivered; it is left to the caller to ask who wrote them.
    EXPECT_TRUE(*whole);
    EXPECT_FALSE(connection->writtenByPeer());
}

// Sends a valid frame with an open descriptor attached. The read still succeeds, but the bytes no
// longer count as the peer's, even though the right process sent them.
TEST_F(ConnectionTest, DescriptorsSentAlongAreClosedAndTheBytesNotThePeers) {
    const std::string bytes = framed("{}");
    iovec part{const_cast<char*>(bytes.data()), bytes.size()};
    // Aligned because the kernel interface reads it as a cmsghdr, and CMSG_SPACE includes the
    // padding after the data.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))]{};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* item = CMSG_FIRSTHDR(&message);
    item->cmsg_level = SOL_SOCKET;
    item->cmsg_type = SCM_RIGHTS;
    item->cmsg_len = CMSG_LEN(sizeof(int));
    const int passed = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    // Copied with memcpy, since CMSG_DATA need not be aligned for an int.
    std::memcpy(CMSG_DATA(item), &passed, sizeof passed);
    ASSERT_EQ(::sendmsg(client, &message, 0), static_cast<ssize_t>(bytes.size()));
    ::close(passed);
    // Counted after the test has closed its own copy, while the one sent is in flight and in no
    // descriptor table. An equal count after the read means that the received one was not kept
    // open.
    const std::size_t before = openDescriptors();

    std::string frame(bytes.size(), '\0');
    std::optional<bool> whole;
    start(connection->read(frame.data(), frame.size(), later()), whole);
    runUntil([&] { return whole.has_value(); });
    EXPECT_TRUE(*whole);
    EXPECT_FALSE(connection->writtenByPeer());
    EXPECT_EQ(openDescriptors(), before);
}

}  // namespace
}  // namespace quorvane::helper
