// The real listener on a socket in a temp dir, driven by real clients, with a
// recording stand-in for the controller behind it.

#include "helper/daemon/listener.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "core/records/errors.hpp"
#include "core/records/frame.hpp"
#include "core/records/json.hpp"
#include "tests/daemon/client.hpp"
#include "tests/dns/support.hpp"

namespace quorvane::helper {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// `owner` is the uid the listener is built to serve. `stranger` is neither that uid nor root, so
// it stands for a user who must be turned away.
constexpr uid_t owner = 4242;
constexpr uid_t stranger = 4343;

// Answers every command with its operation as the snapshot's message;
// "connect" lasts until the test calls `finishConnect`, like a tunnel
// coming up.
class RecordingController final : public HelperProtocol {
public:
    // Runs on the io thread while the test thread reads the log. The operation is recorded before
    // any waiting, so a test that sees "connect" in `operations()` knows the command has begun.
    // The lock's block ends before the first co_await, because a mutex held over a suspension
    // would block both threads.
    Task<Reply> send(Command command) override {
        {
            std::lock_guard lock{mutex_};
            operations_.push_back(command.operation);
        }
        if (command.operation == "connect") {
            asio::steady_timer wait{co_await asio::this_coro::executor};
            // A timer wait in steps of 5ms, not a blocking sleep, leaves the io thread free to
            // answer other clients while "connect" is pending.
            while (!connectMayEnd_) {
                wait.expires_after(5ms);
                co_await wait.async_wait(asio::use_awaitable);
            }
        }
        Reply reply{.ok = true};
        // The state is read after the wait, so a held "connect" reports the state at its end.
        // "big" gives a message of 4 << 20 = 4194304 bytes.
        reply.snapshot.state = state();
        reply.snapshot.message =
            command.operation == "big" ? std::string(4 << 20, 'x') : command.operation;
        co_return reply;
    }

    // Returns a copy made under the lock, so a test can compare it while the io thread keeps
    // appending.
    std::vector<std::string> operations() const {
        std::lock_guard lock{mutex_};
        return operations_;
    }

    std::string state() const {
        std::lock_guard lock{mutex_};
        return state_;
    }

    void setState(std::string state) {
        std::lock_guard lock{mutex_};
        state_ = std::move(state);
    }

    void finishConnect() { connectMayEnd_ = true; }

private:
    std::atomic<bool> connectMayEnd_{false};
    mutable std::mutex mutex_;
    std::vector<std::string> operations_;
    std::string state_ = "disconnected";
};

// The folder of the test binary itself. Forked clients run the same executable and so count as
// installed programs, until they exec something else.
std::filesystem::path ownDirectory() {
    return std::filesystem::read_symlink("/proc/self/exe").parent_path();
}

class ListenerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Other users must reach the socket's folder, as they reach /run.
        std::filesystem::permissions(dir.path(), std::filesystem::perms{0755});
    }

    // Overwrites only these three options, so a test sets the caps in `listenerOptions` before
    // calling it. `open` runs on the test's thread before the io thread starts: when this returns
    // the socket exists, and clients can connect without waiting for it.
    void start(std::filesystem::path installBin = ownDirectory(),
               std::chrono::milliseconds deadline = 2s) {
        listenerOptions.socket = socket;
        listenerOptions.installBin = installBin;
        listenerOptions.deadline = deadline;
        listener = std::make_unique<Listener>(owner, "ABCDE12345", controller, listenerOptions);
        listener->open(io.get_executor());
        asio::co_spawn(io, listener->run(), asio::detached);
        thread = std::thread{[this] { io.run(); }};
    }

    void TearDown() override {
        // A skipped test never started the thread. Otherwise it must be joined here, because it
        // uses `io` and `listener`, and destroying a joinable std::thread ends the process.
        if (thread.joinable()) {
            asio::post(io, [this] { listener->close(); });
            io.stop();
            thread.join();
        }
    }

    static std::string command(const std::string& operation) {
        return encode(Command{.operation = operation});
    }

    static Reply decodeReply(const std::optional<std::string>& bytes) {
        // A missing reply is recorded as a failure, and "{}" is then decoded in its place, so an
        // empty optional is not dereferenced.
        EXPECT_TRUE(bytes.has_value());
        return decode<Reply>(bytes.value_or("{}"));
    }

    // Runs `client` in a child that has dropped to `uid`; its exit status.
    int asUser(uid_t uid, const std::function<bool()>& client) {
        const pid_t child = ::fork();
        if (child == 0) {
            // The group goes first: once the uid is no longer root, the process may not change its
            // groups. Status 3 marks a failed drop, apart from 1 for a client that returned false;
            // the parent returns -1 when the child was killed by a signal.
            if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) {
                ::_exit(3);
            }
            ::_exit(client() ? 0 : 1);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // Runs `client` in a forked child; its exit status.
    static int inChild(const std::function<bool()>& client) {
        // Only the calling thread survives a fork, so the child's copy of `io` never runs. The
        // child reaches the parent's listener through the socket, and its result comes back only
        // as the exit status.
        const pid_t child = ::fork();
        if (child == 0) {
            ::_exit(client() ? 0 : 1);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // Whether a status request on a fresh connection is answered.
    bool answered() const {
        // A connection closed without a reply counts as false. Each success adds one "status" to
        // the controller's log, which the tests that compare the whole log have to count.
        const auto reply = testing::request(socket, command("status"));
        return reply && decode<Reply>(*reply).snapshot.message == "status";
    }

    std::size_t openConnections() {
        std::promise<std::size_t> count;
        // The count is read on the io thread, where the listener works, and not from the test's
        // thread. Capturing by reference is fine because `get` waits for the handler; before
        // `start` it would wait for ever.
        asio::post(io, [&] { count.set_value(listener->connections()); });
        return count.get_future().get();
    }

    // The order matters: `socket` is built from `dir`, and members are destroyed in reverse, so
    // the listener goes before `io` and the controller it refers to, and the folder goes last.
    TempDir dir;
    std::filesystem::path socket = dir / "run" / "helper.sock";
    RecordingController controller;
    ListenerOptions listenerOptions;
    asio::io_context io;
    std::unique_ptr<Listener> listener;
    std::thread thread;
};

TEST(PeerRequirement, IsBuiltFromTheTeamAndTheAppIdentifier) {
    EXPECT_EQ(peerRequirement("ABCDE12345"),
              "anchor apple generic and certificate leaf[subject.OU] = \"ABCDE12345\" and "
              "identifier \"com.quorvane.mac\"");
}

TEST_F(ListenerTest, OpensTheSocketInARootFolderWithItsFinalMode) {
    // With this mask a folder asked for as 0755 would come out as 0700, and a socket as 0600. The
    // modes below therefore hold only if the listener sets them itself. The mask belongs to the
    // whole process, so it is put back for later tests.
    const auto oldMask = ::umask(077);
    start();
    ::umask(oldMask);
    struct stat info {};
    ASSERT_EQ(::stat(socket.parent_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0755u);
    ASSERT_EQ(::lstat(socket.c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    // Connecting to a Unix socket needs write permission on it, so the mode lets everyone connect.
    // Who gets an answer is decided afterwards, by the check of the peer.
    EXPECT_EQ(info.st_mode & 0777, 0666u);
    EXPECT_EQ(listener->policy().requirement(), peerRequirement("ABCDE12345"));
}

TEST_F(ListenerTest, ALiveSocketIsNeverReplacedAndAStaleOneIs) {
    start();
    Listener second{owner, "ABCDE12345", controller, {.socket = socket, .installBin = "/"}};
    // The path is in use by the first listener, so opening must throw. The request that follows
    // shows that the attempt did not remove or replace the live socket file.
    EXPECT_THROW(second.open(io.get_executor()), ClientError);
    EXPECT_TRUE(testing::request(socket, command("status")).has_value()) << "first still serves";

    TempDir other;
    const auto stale = other / "helper.sock";
    {
        // Leaving this block destroys the listener and then its io context. The file stays with
        // nobody listening behind it, which is the stale case `next` has to take over.
        asio::io_context scratch;
        Listener gone{owner, "ABCDE12345", controller, {.socket = stale, .installBin = "/"}};
        gone.open(scratch.get_executor());
    }
    ASSERT_TRUE(std::filesystem::exists(stale)) << "closing leaves the file, as a crash does";
    asio::io_context scratch;
    Listener next{owner, "ABCDE12345", controller, {.socket = stale, .installBin = "/"}};
    EXPECT_NO_THROW(next.open(scratch.get_executor()));
}

TEST_F(ListenerTest, AnswersOneRequestWithOneReply) {
    start();
    const auto reply = decodeReply(testing::request(socket, command("status")));
    EXPECT_TRUE(reply.ok);
    EXPECT_EQ(reply.snapshot.message, "status");
}

TEST_F(ListenerTest, EveryReplyCarriesTheStateOfItsMoment) {
    start();
    const auto status = command("status");
    EXPECT_EQ(decodeReply(testing::request(socket, status)).snapshot.state, "disconnected");
    EXPECT_EQ(decodeReply(testing::request(socket, status)).snapshot.state, "disconnected");
    // Changed between two identical requests: a reply kept from the earlier ones would still say
    // "disconnected" here.
    controller.setState("connected");
    EXPECT_EQ(decodeReply(testing::request(socket, status)).snapshot.state, "connected");
    EXPECT_EQ(decodeReply(testing::request(socket, command("refresh"))).snapshot.message,
              "refresh");
    EXPECT_EQ(decodeReply(testing::request(socket, status)).snapshot.message, "status");
}

TEST_F(ListenerTest, BytesAfterTheOneFrameAreIgnored) {
    start();
    const auto body = command("status");
    // The header counts only the body, so the eight bytes of "trailing" lie outside the frame.
    // They must neither spoil the reply nor start a second command.
    const auto header = encodeFrameHeader(static_cast<std::uint32_t>(body.size()));
    const std::string bytes = std::string(header.begin(), header.end()) + body + "trailing";
    const auto reply = decodeReply(testing::exchange(socket, bytes));
    EXPECT_TRUE(reply.ok);
    EXPECT_EQ(controller.operations(), (std::vector<std::string>{"status"}));
}

TEST_F(ListenerTest, ClientsThatKeepTheQueueFullDoNotStarveTheRestOfTheHelper) {
    start();
    std::atomic<bool> flooding{true};
    std::vector<std::thread> clients;
    for (int i = 0; i < 8; ++i) {
        clients.emplace_back([&] {
            while (flooding) {
                testing::request(socket, command("status"));
            }
        });
    }
    // Waits for 300 commands, so the flood is well under way before the turn is asked for, but
    // gives up after about ten seconds.
    for (int i = 0; i < 1000 && controller.operations().size() < 300; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    // Statuses are answered inline; a turn for other work must still come
    // while the clients keep on.
    auto turn = std::make_shared<std::promise<void>>();
    auto given = turn->get_future();
    asio::post(io, [turn] { turn->set_value(); });
    const bool ran = given.wait_for(10s) == std::future_status::ready;
    // The clients are stopped and joined before the result is checked, since a joinable thread
    // must not be destroyed.
    flooding = false;
    for (auto& client : clients) {
        client.join();
    }
    EXPECT_TRUE(ran);
}

TEST_F(ListenerTest, TheOwnerAndRootAreAnsweredAnotherUserIsNotRead) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to act as other users";
    }
    start();
    const auto frame = encodeFrame(command("status"));
    const auto path = socket;
    // This local lambda hides the fixture's `answered` for the rest of the test. It runs once in a
    // child as the owner and once in this process as root, which gives the two "status" entries
    // expected at the end.
    const auto answered = [&frame, &path] {
        const int fd = testing::connectTo(path);
        const bool ok = fd >= 0 && testing::sendAll(fd, frame) && testing::readFrame(fd);
        ::close(fd);
        return ok;
    };
    const auto refused = [&frame, &path] {
        // The comma drops the result of `sendAll`, so only the end of the connection without a
        // reply decides.
        const int fd = testing::connectTo(path);
        // The helper may close before the request is even sent whole.
        const bool ok = fd >= 0 && (testing::sendAll(fd, frame), testing::atEnd(fd));
        ::close(fd);
        return ok;
    };
    EXPECT_EQ(asUser(owner, answered), 0);
    EXPECT_EQ(asUser(stranger, refused), 0);
    EXPECT_TRUE(answered());
    EXPECT_EQ(controller.operations(), (std::vector<std::string>{"status", "status"}))
        << "the stranger's request never reached the controller";
}

TEST_F(ListenerTest, APeerRunningAnExecutableOutsideTheInstallFolderIsRefused) {
    TempDir elsewhere;
    // The install folder is now an empty one that does not hold the test binary. Nothing else
    // differs from the requests that are answered, so the executable's place alone causes the
    // refusal.
    start(elsewhere.path());
    EXPECT_EQ(testing::request(socket, command("status")), std::nullopt);
    EXPECT_TRUE(controller.operations().empty());
}

TEST_F(ListenerTest, TheSizeGateLiesBetween16383And16384Bytes) {
    start();
    auto body = command("status");
    // Spaces after a JSON value are allowed, so the padding changes the length but not the
    // command. This body is one byte below the limit and must pass.
    body.resize(maxRequestBytes - 1, ' ');
    const auto accepted = decodeReply(testing::request(socket, body));
    EXPECT_TRUE(accepted.ok);
    EXPECT_EQ(accepted.snapshot.message, "status");

    // Only the header is sent: the empty reply comes without the body.
    const auto header = encodeFrameHeader(static_cast<std::uint32_t>(maxRequestBytes));
    // An empty string is a reply frame without content, unlike nullopt, which means no frame came
    // at all. The limit itself is already too large, and so is the greatest length the header can
    // hold.
    EXPECT_EQ(testing::exchange(socket, std::string(header.begin(), header.end())), "");
    const auto huge = encodeFrameHeader(0xffffffffu);
    EXPECT_EQ(testing::exchange(socket, std::string(huge.begin(), huge.end())), "");
    EXPECT_EQ(controller.operations().size(), 1u);
}

TEST_F(ListenerTest, RequestsThatDoNotDecodeGetTheInvalidRequestReply) {
    start();
    // The last body repeats a key: a parser that kept either value would run "status" or
    // "deactivate". It has to be refused as a whole.
    for (const std::string& body :
         {std::string{}, std::string{"not json"}, std::string{R"({"operation":7})"},
          std::string{"[]"}, std::string{"{}"},
          std::string{R"({"operation":"status","operation":"deactivate"})"}}) {
        const auto reply = decodeReply(testing::request(socket, body));
        EXPECT_FALSE(reply.ok) << body;
        EXPECT_EQ(reply.error, "Invalid app request.") << body;
        EXPECT_EQ(reply.code, std::nullopt) << body;
        // The controller puts the operation into the message, so "status" here means the listener
        // asked for a status to fill the error reply, and not that the client's body was run.
        EXPECT_EQ(reply.snapshot.message, "status") << "the current snapshot";
    }
}

TEST_F(ListenerTest, EachConnectionGetsExactlyOneReply) {
    start();
    EXPECT_EQ(decodeReply(testing::request(socket, command("refresh"))).snapshot.message,
              "refresh");
    EXPECT_EQ(decodeReply(testing::request(socket, command("status"))).snapshot.message, "status");

    const int fd = testing::connectTo(socket);
    ASSERT_GE(fd, 0);
    // Both frames go out in one write, so the second is already there when the first is answered.
    // It is dropped with the connection, and "disconnect" stays out of the log.
    ASSERT_TRUE(
        testing::sendAll(fd, encodeFrame(command("cancel")) + encodeFrame(command("disconnect"))));
    EXPECT_EQ(decodeReply(testing::readFrame(fd)).snapshot.message, "cancel");
    EXPECT_TRUE(testing::atEnd(fd));
    ::close(fd);
    EXPECT_EQ(controller.operations(), (std::vector<std::string>{"refresh", "status", "cancel"}));
}

TEST_F(ListenerTest, AHundredClientsAreAnsweredWhileALongCommandRuns) {
    start();
    auto connect = std::async(std::launch::async, [this] {
        return decodeReply(testing::request(socket, command("connect")));
    });
    // The polls may start only once "connect" is in the controller, or they could be answered
    // before it and prove nothing.
    while (controller.operations().empty()) {
        std::this_thread::sleep_for(1ms);
    }
    std::vector<std::future<bool>> polls;
    for (int i = 0; i < 100; ++i) {
        polls.push_back(std::async(std::launch::async, [this] {
            const auto reply = testing::request(socket, command("status"));
            return reply && decode<Reply>(*reply).snapshot.message == "status";
        }));
    }
    for (auto& poll : polls) {
        EXPECT_TRUE(poll.get());
    }
    // Still unfinished after a hundred replies, because nothing has released it yet.
    // `finishConnect` must come before `get`, which would otherwise wait for a command that cannot
    // end.
    EXPECT_EQ(connect.wait_for(0s), std::future_status::timeout) << "polls did not wait";
    controller.finishConnect();
    EXPECT_EQ(connect.get().snapshot.message, "connect");
}

TEST_F(ListenerTest, ARequestArrivingInPiecesIsAnsweredOnce) {
    start();
    const auto frame = encodeFrame(command("refresh"));
    const int fd = testing::connectTo(socket);
    ASSERT_GE(fd, 0);
    // Header split, then the body in two parts: each part finds the helper
    // waiting for more.
    const std::pair<std::size_t, std::size_t> pieces[] = {{0, 2}, {2, 2}, {4, 5}};
    for (const auto& [from, size] : pieces) {
        std::this_thread::sleep_for(30ms);
        ASSERT_TRUE(testing::sendAll(fd, frame.substr(from, size)));
    }
    std::this_thread::sleep_for(30ms);
    ASSERT_TRUE(testing::sendAll(fd, frame.substr(9)));
    EXPECT_EQ(decodeReply(testing::readFrame(fd)).snapshot.message, "refresh");
    EXPECT_TRUE(testing::atEnd(fd));
    ::close(fd);
    EXPECT_EQ(controller.operations(), (std::vector<std::string>{"refresh"}));
}

TEST_F(ListenerTest, AReplyLargerThanTheSocketBufferArrivesWhole) {
    start();
    const int fd = testing::connectTo(socket);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(testing::sendAll(fd, encodeFrame(command("big"))));
    // Taken slowly at first, so the helper has to wait until it can write.
    std::this_thread::sleep_for(100ms);
    // The reply is about 4 MiB, so it cannot leave in one write while the client sleeps. Comparing
    // the whole message shows that the later writes carry on where the earlier ones stopped.
    const auto reply = testing::readFrame(fd);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(decode<Reply>(*reply).snapshot.message, std::string(4 << 20, 'x'));
    EXPECT_TRUE(testing::atEnd(fd));
    ::close(fd);
}

TEST_F(ListenerTest, StalledVanishingAndGarbageClientsHarmNoOne) {
    // A short deadline, so that the stalled clients below are dropped after 300ms instead of the
    // usual two seconds.
    start(ownDirectory(), 300ms);
    // Sends half a header and then nothing: closed at the deadline.
    const int stalled = testing::connectTo(socket);
    ASSERT_TRUE(testing::sendAll(stalled, std::string(2, '\0')));
    // Asks for a large reply and closes after two bytes of it.
    const int vanishing = testing::connectTo(socket);
    ASSERT_TRUE(testing::sendAll(vanishing, encodeFrame(command("big"))));
    char two[2];
    // MSG_WAITALL makes sure the reply has begun before the client closes. Writing to a closed
    // stream socket raises SIGPIPE unless that is suppressed, which by default would end this
    // whole process.
    ASSERT_EQ(::recv(vanishing, two, sizeof two, MSG_WAITALL), 2);
    ::close(vanishing);
    // The header promises five bytes and three follow. The length 7 is given because the literal
    // starts with zero bytes, which would end it as a C string.
    EXPECT_EQ(testing::exchange(socket, std::string_view{"\x00\x00\x00\x05{{{", 7}), std::nullopt)
        << "a short body times out";

    EXPECT_EQ(decodeReply(testing::request(socket, command("status"))).snapshot.message, "status");
    // This client connected first, and the exchange above has already waited out a deadline of its
    // own, so the end must have come by now.
    EXPECT_TRUE(testing::atEnd(stalled));
    ::close(stalled);
}

// A file mapped executable stands for a library preloaded into the peer: the
// peer runs the installed executable, but code of someone else's with it.
TEST_F(ListenerTest, APeerWithCodeMappedFromAnUnsafeFileIsRefused) {
    start();
    struct Case {
        const char* name;
        uid_t fileOwner;
        mode_t mode;
        bool answered;
    };
    // Only the first file passes: it belongs to root and has no write bit for group or others.
    // Each other row changes one thing, the owner, the group's write bit (0775) or the others'
    // (0757).
    const Case cases[] = {
        {"a root file nobody else may write", 0, 0755, true},
        {"a file of the owner's", owner, 0755, false},
        {"a root file the group may write", 0, 0775, false},
        {"a root file anyone may write", 0, 0757, false},
    };
    for (const auto& c : cases) {
        const auto library = dir / "library.so";
        testing::writeText(library, std::string(4096, '\xc3'), c.mode);
        ASSERT_EQ(::chown(library.c_str(), c.fileOwner, 0), 0);
        // Set explicitly because the umask may cut the mode at creation: under 022, a file made
        // with 0775 would become 0755 and test the wrong case.
        ASSERT_EQ(::chmod(library.c_str(), c.mode), 0);
        // Mapped in a child, so the mapping ends with it and touches neither the listener's
        // process nor the next case. A failed mmap makes the case fail, rather than pass as a
        // refusal.
        const int status = inChild([&] {
            const int fd = ::open(library.c_str(), O_RDONLY | O_CLOEXEC);
            void* code = ::mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE, fd, 0);
            return code != MAP_FAILED && answered() == c.answered;
        });
        EXPECT_EQ(status, 0) << c.name;
        std::filesystem::remove(library);
    }
    EXPECT_EQ(controller.operations(), (std::vector<std::string>{"status"}));
}

TEST_F(ListenerTest, ATracedPeerIsRefused) {
    start();
    // User and executable are those of an answered peer; being traced is the only difference.
    const int status = inChild([this] {
        // The test process becomes this child's tracer; the child runs on
        // untouched until it gets a signal, which it never does.
        return ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) == 0 && !answered();
    });
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(controller.operations().empty());
}

// Both races below connect from a process that passes the check and then
// leaves the installed program while the connection is open.
class ExecRace : public ListenerTest {
protected:
    // Forks a process that connects, waits until the helper has surely
    // checked it, then runs `then` with the connected descriptor; the exit
    // status of that process (or its last exec).
    int race(const std::function<void(int fd)>& then) {
        const pid_t child = ::fork();
        if (child == 0) {
            const int fd = testing::connectTo(socket);
            if (fd < 0) {
                ::_exit(2);
            }
            ::usleep(300'000);
            // `then` is expected to exec and not return, so status 3 means the exec failed; 2
            // means there was no connection at all.
            then(fd);
            ::_exit(3);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
};

TEST_F(ExecRace, ARequestWrittenByAChildOfThePeerIsNotObeyed) {
    start();
    // The request is written by a grandchild, which `race` does not wait for, so its outcome comes
    // back through this pipe.
    int done[2];
    ASSERT_EQ(::pipe(done), 0);
    const auto frame = encodeFrame(command("refresh"));
    race([&](int fd) {
        if (::fork() == 0) {
            // The child holds the same connection and writes the request
            // while its parent becomes some other program.
            testing::sendAll(fd, frame);
            const char outcome = testing::readFrame(fd) ? 'y' : 'n';
            ::write(done[1], &outcome, 1);
            ::_exit(0);
        }
        ::execl("/bin/sleep", "sleep", "1", nullptr);
    });
    ::close(done[1]);
    // The write end is closed here first. If the grandchild dies without a word, the poll then
    // wakes on the closed pipe and the read returns 0, which fails the test instead of hanging it.
    pollfd ready{done[0], POLLIN, 0};
    ASSERT_EQ(::poll(&ready, 1, 10'000), 1);
    char outcome = 0;
    ASSERT_EQ(::read(done[0], &outcome, 1), 1);
    ::close(done[0]);
    EXPECT_EQ(outcome, 'n');
    EXPECT_TRUE(controller.operations().empty());
}

TEST_F(ExecRace, APeerThatExecsAnotherProgramBeforeItsRequestIsWholeIsNotObeyed) {
    start();
    const auto frame = encodeFrame(command("refresh"));
    // Four header bytes and the first four of the body. The header holds zero bytes, which a shell
    // argument cannot carry, so it has to be sent before the exec.
    const auto head = frame.substr(0, 8);
    const auto rest = frame.substr(8);  // plain JSON text
    const int status = race([&](int fd) {
        testing::sendAll(fd, head);
        ::dup2(fd, 3);
        // The same process, now a shell outside the install folder, writes
        // the rest and waits for the reply or the end of the connection.
        const std::string script =
            "printf '%s' '" + rest + "' >&3; dd bs=1 count=1 <&3 2>/dev/null";
        ::execl("/bin/sh", "sh", "-c", script.c_str(), nullptr);
    });
    // dd exits with 0 both after a byte and at the end of the connection, so this shows only that
    // the script ran through. The empty log is what proves the refusal.
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(controller.operations().empty());
    EXPECT_TRUE(answered()) << "the helper serves on";
}

TEST_F(ListenerTest, PastTheCapsTheOldestWaitingConnectionsAreClosedAndTheOwnerIsStillAnswered) {
    // Set before `start`, which builds the listener from these options. All clients here are the
    // same user, so the cap of 8 applies and the total of 12 is not reached.
    listenerOptions.maxPerUser = 8;
    listenerOptions.maxConnections = 12;
    start();
    const auto descriptors = [] {
        return static_cast<std::size_t>(
            std::distance(std::filesystem::directory_iterator{"/proc/self/fd"},
                          std::filesystem::directory_iterator{}));
    };
    // Both ends of each connection live in this process. The iterator's own descriptor is in both
    // counts and cancels out, so 40 clients and 8 accepted connections may add at most 48.
    const auto before = descriptors();
    std::vector<int> idle;
    for (int i = 0; i < 40; ++i) {
        idle.push_back(testing::connectTo(socket));
        ASSERT_GE(idle.back(), 0);
    }
    for (int i = 0; i < 1000 && openConnections() < 8; ++i) {
        std::this_thread::sleep_for(5ms);
    }
    // Give the listener every connection of the flood before looking.
    for (int i = 0; i < 1000; ++i) {
        // Of 40 connections the newest 8 stay, so 0 to 31 are closed and 31 is the last to go.
        // Nothing is sent to idle clients, so readable means closed.
        pollfd first{idle[31], POLLIN, 0};
        if (::poll(&first, 1, 0) == 1) {
            break;
        }
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(openConnections(), 8u);
    EXPECT_LE(descriptors() - before, idle.size() + 8) << "one descriptor per waiting connection";

    EXPECT_TRUE(answered());
    for (std::size_t i = 0; i < idle.size(); ++i) {
        pollfd entry{idle[i], POLLIN, 0};
        // Polled first without waiting, so `atEnd` is asked only where something can be read. The
        // answered request needed a place too and pushed out connection 32, hence 33 closed.
        const bool closed = ::poll(&entry, 1, 0) == 1 && testing::atEnd(idle[i]);
        // The request took the place of the oldest of the eight left.
        EXPECT_EQ(closed, i < 33) << "connection " << i;
        ::close(idle[i]);
    }
    EXPECT_EQ(controller.operations(), (std::vector<std::string>{"status"}));
}

}  // namespace
}  // namespace quorvane::helper
