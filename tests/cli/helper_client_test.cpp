/*
 * Tests HelperClient against real Unix sockets whose far end follows a script, checking the bytes
 * it sends, the reply it returns and the exceptions it throws. In most tests a FakeSocket holds a
 * reply function and clientFor builds a client for its path; the request reaches serve, which
 * stores it and writes back what the function returned. Expected channel failures go through
 * failureOf, which turns the exception into a comparable reason. Two cases need their own servers:
 * a forked child that listens as another user, and FullQueue, which fills a listener's backlog
 * before the client connects.
 */
#include "cli/helper_client.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/records/frame.hpp"
#include "tests/support/socket_server.hpp"

namespace quorvane {
namespace {

using namespace std::chrono_literals;

// A helper stand-in: accepts one connection at a time on a socket in a
// fresh 0700 directory and answers with whatever `respond` returns (raw
// bytes, written as they are).
class FakeSocket {
public:
    using Respond = std::function<std::string(int fd, const std::string& request)>;

    // The handler captures this, and members are initialised in declaration order: with server_
    // last, respond_ and the mutex exist before a connection can reach serve.
    explicit FakeSocket(Respond respond)
        : respond_(std::move(respond)), server_([this](int fd) { serve(fd); }, false, 0700) {}

    const std::string& path() const { return server_.path(); }
    const std::string& dir() const { return server_.dir(); }
    // Returns a copy taken under the lock, because serve writes the string from the server's
    // thread.
    std::string lastRequest() const {
        std::lock_guard lock(mutex_);
        return lastRequest_;
    }

private:
    void serve(int fd) {
        const auto request = testing::readFrame(fd);
        if (!request) {
            return;
        }
        {
            // The lock covers just the copy. respond_ runs after it is released, since it may
            // block for as long as silentUntilClientLeaves does, and lastRequest() would stall
            // meanwhile. Storing before answering also means a client that has its reply can count
            // on lastRequest() being set.
            std::lock_guard lock(mutex_);
            lastRequest_ = *request;
        }
        // The answer goes out unframed, so a test that wants a well-formed reply must call
        // encodeFrame or replyFrame itself. An empty string sends nothing, which is how a hang-up
        // is played.
        const std::string answer = respond_(fd, *request);
        ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
    }

    Respond respond_;
    mutable std::mutex mutex_;
    std::string lastRequest_;
    testing::SocketServer server_;  // last: its thread stops before the rest goes
};

// A helper that never answers: holds the connection until the client gives
// up and hangs up (or half a minute passes), then answers nothing. Unlike a
// fixed pause, the client's time-out always comes first, however loaded the
// machine.
std::string silentUntilClientLeaves(int fd, const std::string&) {
    // serve has already read the whole request, so the next thing to make the descriptor readable
    // is the client closing its end: poll reports end of file as POLLIN.
    pollfd entry{fd, POLLIN, 0};
    ::poll(&entry, 1, 30'000);
    return {};
}

// Sets both time-outs to the same value, so a test's limit holds whichever operation it sends. The
// trusted user is the one running the tests, who also creates the socket and its directory.
HelperClient clientFor(const FakeSocket& fake, std::chrono::milliseconds timeout = 2s) {
    return HelperClient({.socketPath = fake.path(),
                         .trustedUid = ::geteuid(),
                         .statusTimeout = timeout,
                         .commandTimeout = timeout});
}

std::string replyFrame(const Reply& reply) {
    return encodeFrame(encode(reply));
}

// Gives the reason of the expected ChannelError. A send that succeeds ends in the runtime_error
// below, so a missing failure cannot pass for some reason value; exceptions of unrelated types go
// straight through to the test.
ChannelError::Reason failureOf(const HelperClient& client, const Command& command) {
    try {
        client.send(command);
    } catch (const ChannelError& error) {
        return error.reason();
    }
    throw std::runtime_error("no channel error");
}

TEST(HelperClientTest, SendsOneFramedCommandAndDecodesTheReply) {
    FakeSocket fake([](int, const std::string&) {
        // ok = false with an error text is still a complete reply: send must return it, not throw.
        return replyFrame(Reply{.ok = false, .snapshot = Snapshot{}, .error = "Unknown command."});
    });
    const Reply reply = clientFor(fake).send(Command{.operation = "connect", .nodeId = "n1"});
    // The comparison is on exact text: nodeId comes first although operation was set first, and
    // fields left unset do not appear.
    EXPECT_EQ(fake.lastRequest(), R"({"nodeId":"n1","operation":"connect"})");
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.error, "Unknown command.");
}

TEST(HelperClientTest, RawReplyIsReturnedAsSent) {
    // The extra member "future" makes the body differ from a plain Reply, so the exact match below
    // would expose a sendRaw that decoded the text and wrote it out again without it.
    const std::string body = R"({"ok":true,"snapshot":{},"future":1})";
    FakeSocket fake([&](int, const std::string&) { return encodeFrame(body); });
    EXPECT_EQ(clientFor(fake).sendRaw(Command{.operation = "status"}), body);
}

TEST(HelperClientTest, EmptyOrBadReplyIsADecodingError) {
    // Both frames arrive whole, so the channel has done its part and the error concerns the
    // content: first an empty body, then an object without a snapshot.
    for (const std::string& answer : {encodeFrame(""), encodeFrame("{\"ok\":true}")}) {
        FakeSocket fake([&](int, const std::string&) { return answer; });
        EXPECT_THROW(clientFor(fake).send(Command{.operation = "status"}), DecodingError);
    }
}

TEST(HelperClientTest, ChannelFailuresAreTyped) {
    // Each case pairs raw answer bytes with the reason expected. The two-byte answer passes its
    // length explicitly, because a string built from the bare literal would stop at the first NUL
    // and repeat the empty "hangs up" case.
    struct Case {
        const char* what;
        FakeSocket::Respond respond;
        ChannelError::Reason reason;
    } const cases[] = {
        {"hangs up", [](int, const std::string&) { return std::string(); },
         ChannelError::Reason::unavailable},
        {"half a header", [](int, const std::string&) { return std::string("\0\0", 2); },
         ChannelError::Reason::unavailable},
        {"announces too much",
         [](int, const std::string&) { return std::string("\x7f\xff\xff\xff", 4); },
         ChannelError::Reason::unavailable},
        {"never answers", silentUntilClientLeaves, ChannelError::Reason::timedOut},
    };
    for (const auto& c : cases) {
        FakeSocket fake(c.respond);
        // The silent case uses up the whole time-out, so 300 ms keeps the loop short.
        EXPECT_EQ(failureOf(clientFor(fake, 300ms), Command{.operation = "status"}), c.reason)
            << c.what;
    }
}

// A helper that turns this program or user away closes the connection
// before reading the request; one that read it and hung up is another fault.
TEST(HelperClientTest, AConnectionResetUnreadIsARefusal) {
    // The handler returns without reading, so the request is still unread when the connection
    // closes. Linux reports that to the peer as a reset, whereas the "hangs up" case above has
    // read its request and gives a plain end of file.
    const testing::SocketServer refusing([](int) {}, false, 0700);
    const HelperClient client({.socketPath = refusing.path(), .trustedUid = ::geteuid()});
    for (const char* operation : {"status", "connect"}) {
        try {
            client.send(Command{.operation = operation});
            // Records the failure without leaving the test, as FAIL would, so the second operation
            // is still tried.
            ADD_FAILURE() << operation << ": no error";
        } catch (const ChannelError& error) {
            EXPECT_EQ(error.reason(), ChannelError::Reason::refused) << error.detail();
            EXPECT_STREQ(error.what(), "The VPN service refused this program or user.");
        }
    }
}

TEST(HelperClientTest, MessagesAreTheUsersSentences) {
    const HelperClient missing({.socketPath = "/nonexistent-qrv/helper.sock"});
    try {
        missing.send(Command{.operation = "status"});
        FAIL();
    } catch (const ChannelError& error) {
        EXPECT_EQ(error.reason(), ChannelError::Reason::unavailable);
        EXPECT_STREQ(error.what(), "Enable the VPN service, then try again.");
        // The path belongs in detail(), for diagnosis; what() carries just the sentence shown to
        // the user.
        EXPECT_NE(error.detail().find("/nonexistent-qrv"), std::string::npos) << error.detail();
    }
    FakeSocket silent(silentUntilClientLeaves);
    try {
        clientFor(silent, 100ms).send(Command{.operation = "status"});
        FAIL();
    } catch (const ChannelError& error) {
        EXPECT_STREQ(error.what(),
                     "The VPN service did not reply. Reopen the app or contact support.");
    }
}

TEST(HelperClientTest, RefusesASocketOthersCouldHavePlaced) {
    FakeSocket fake([](int, const std::string&) { return replyFrame(Reply{}); });
    // This first success proves the setup works, so the refusals below come from the changed
    // directory modes: 0770 lets the group write, 0702 lets everyone else write.
    ASSERT_NO_THROW(clientFor(fake).send(Command{.operation = "status"}));

    ::chmod(fake.dir().c_str(), 0770);
    EXPECT_EQ(failureOf(clientFor(fake), Command{.operation = "status"}),
              ChannelError::Reason::untrusted);
    ::chmod(fake.dir().c_str(), 0702);
    EXPECT_EQ(failureOf(clientFor(fake), Command{.operation = "status"}),
              ChannelError::Reason::untrusted);
    ::chmod(fake.dir().c_str(), 0755);
    // 0755 lets others enter and list the directory but not write to it, so the same socket is
    // accepted again.
    EXPECT_NO_THROW(clientFor(fake).send(Command{.operation = "status"}));

    // Someone else's directory, and a helper that runs as someone else.
    const HelperClient otherOwner({.socketPath = fake.path(), .trustedUid = ::geteuid() + 1});
    EXPECT_EQ(failureOf(otherOwner, Command{.operation = "status"}),
              ChannelError::Reason::untrusted);
}

TEST(HelperClientTest, RefusesAPeerRunningAsAnotherUser) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to serve the socket as another user";
    }
    const testing::SocketDirectory dir(0755);
    const std::string& path = dir.socketPath();
    // Root binds the socket in a root-owned 0755 directory before the fork, so ownership on disk
    // looks right and the process behind the socket is what differs.
    const int listener = testing::bindUnixSocket(path);
    ::chmod(path.c_str(), 0777);
    // Carries one byte from the child once it listens. The parent closes its own write end before
    // reading, so a child that exits early yields end of file, not an endless wait.
    int listening[2];
    ASSERT_EQ(::pipe(listening), 0);
    const pid_t child = ::fork();
    // The group is changed before the user, since giving up root first would remove the right to
    // change it. The child leaves through _exit so that it does not run the test program's exit
    // handlers or remove the directory the parent still uses.
    if (child == 0) {
        // The socket's credentials are those of whoever called listen().
        if (::setgid(65534) != 0 || ::setuid(65534) != 0 || ::listen(listener, 1) != 0) {
            ::_exit(1);
        }
        const char ready = 1;
        if (::write(listening[1], &ready, 1) != 1) {
            ::_exit(1);
        }
        const int fd = ::accept(listener, nullptr, nullptr);
        // The reply reports success, so the refusal expected by the parent cannot stem from its
        // content.
        const std::string answer = replyFrame(Reply{.ok = true});
        ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
        ::_exit(0);
    }
    ::close(listener);
    ::close(listening[1]);
    // Connect only once the child listens: before that, a refused connect
    // would say nothing about the peer check.
    char ready = 0;
    const bool listens = ::read(listening[0], &ready, 1) == 1;
    ::close(listening[0]);
    const HelperClient client({.socketPath = path, .statusTimeout = 10s});
    if (listens) {
        EXPECT_EQ(failureOf(client, Command{.operation = "status"}),
                  ChannelError::Reason::untrusted);
    } else {
        ADD_FAILURE() << "the stand-in helper could not listen as another user";
    }
    int status = 0;
    ::waitpid(child, &status, 0);
}

// A helper whose connection queue is full, as under a flood of refused
// connections from other users: the client tries again within its time-out.
class FullQueue {
public:
    // dir_ is declared before listener_, so the path exists when bind needs it.
    FullQueue() : listener_(testing::bindUnixSocket(dir_.socketPath())) {
        ::listen(listener_, 0);
        for (;;) {
            // Non-blocking, so connecting to a full queue fails at once and ends the loop; a
            // blocking socket would hang here.
            const int filler = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::strncpy(address.sun_path, dir_.socketPath().c_str(), sizeof address.sun_path - 1);
            if (::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
                ::close(filler);
                break;
            }
            fillers_.push_back(filler);
        }
    }
    // A copy would close the same descriptors a second time.
    FullQueue(const FullQueue&) = delete;
    FullQueue& operator=(const FullQueue&) = delete;
    ~FullQueue() {
        for (const int fd : fillers_) {
            ::close(fd);
        }
        ::close(listener_);
    }

    const std::string& path() const { return dir_.socketPath(); }
    // With no filler connected, the loop stopped at its first attempt and the queue was never
    // shown to fill, so the test checks this before relying on it.
    bool full() const { return !fillers_.empty(); }

    // Takes the fillers off the queue, then answers the next connection.
    void drainAndAnswer(const std::string& answer) {
        // Connections are accepted in the order they arrived, so taking off as many as there are
        // fillers leaves the client's as the next one.
        for (std::size_t i = 0; i < fillers_.size(); ++i) {
            ::close(::accept(listener_, nullptr, nullptr));
        }
        // A client that gave up never comes: wait for it only so long.
        pollfd next{listener_, POLLIN, 0};
        if (::poll(&next, 1, 10'000) != 1) {
            return;
        }
        const int fd = ::accept(listener_, nullptr, nullptr);
        if (testing::readFrame(fd)) {
            ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
        }
        ::close(fd);
    }

private:
    testing::SocketDirectory dir_{0755};
    int listener_;
    std::vector<int> fillers_;
};

TEST(HelperClientTest, AFullConnectionQueueIsTriedAgainUntilTheTimeOut) {
    FullQueue queue;
    ASSERT_TRUE(queue.full());
    const HelperClient client(
        {.socketPath = queue.path(), .trustedUid = ::geteuid(), .statusTimeout = 10s});
    auto reply =
        std::async(std::launch::async, [&] { return client.send(Command{.operation = "status"}); });
    // The client meets the full queue first; the helper catches up later.
    std::this_thread::sleep_for(200ms);
    // The 200 ms pause is small against the client's 10 s limit, which leaves ample time for
    // another attempt after the drain.
    queue.drainAndAnswer(replyFrame(Reply{.ok = true}));
    // get() rethrows whatever send threw on the other thread, so a time-out there fails the test
    // here.
    EXPECT_TRUE(reply.get().ok);

    // Nobody drains this queue, so the attempts must end with the 300 ms limit and be reported as
    // a time-out, not as an unavailable service.
    FullQueue stuck;
    const HelperClient impatient(
        {.socketPath = stuck.path(), .trustedUid = ::geteuid(), .statusTimeout = 300ms});
    EXPECT_EQ(failureOf(impatient, Command{.operation = "status"}), ChannelError::Reason::timedOut);
}

TEST(HelperClientTest, OnlyExactlyStatusGetsTheShortTimeout) {
    // Default options are enough, as timeoutFor is asked directly and nothing is sent. The match
    // is case-sensitive: "Status" gets the long limit like other commands.
    const HelperClient client({});
    EXPECT_EQ(client.timeoutFor(Command{.operation = "status"}), 5s);
    EXPECT_EQ(client.timeoutFor(Command{.operation = "Status"}), 150s);
    EXPECT_EQ(client.timeoutFor(Command{.operation = "connect"}), 150s);
}

}  // namespace
}  // namespace quorvane
