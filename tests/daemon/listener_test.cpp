// The real listener on a socket in a temp dir, driven by real clients, with a
// recording stand-in for the controller behind it.

#include "helper/daemon/listener.hpp"

#include <gtest/gtest.h>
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

constexpr uid_t owner = 4242;
constexpr uid_t stranger = 4343;

// Answers every command with its operation as the snapshot's message;
// "connect" takes `connectTakes` first, like a tunnel coming up.
class RecordingController final : public HelperProtocol {
public:
    Task<Reply> send(Command command) override {
        {
            std::lock_guard lock{mutex_};
            operations_.push_back(command.operation);
        }
        if (command.operation == "connect") {
            asio::steady_timer wait{co_await asio::this_coro::executor, connectTakes};
            co_await wait.async_wait(asio::use_awaitable);
        }
        Reply reply{.ok = true};
        reply.snapshot.state = state();
        reply.snapshot.message =
            command.operation == "big" ? std::string(4 << 20, 'x') : command.operation;
        co_return reply;
    }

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

    std::chrono::milliseconds connectTakes{1500};

private:
    mutable std::mutex mutex_;
    std::vector<std::string> operations_;
    std::string state_ = "disconnected";
};

std::filesystem::path ownDirectory() {
    return std::filesystem::read_symlink("/proc/self/exe").parent_path();
}

class ListenerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Other users must reach the socket's folder, as they reach /run.
        std::filesystem::permissions(dir.path(), std::filesystem::perms{0755});
    }

    void start(std::filesystem::path installBin = ownDirectory(),
               std::chrono::milliseconds deadline = 2s) {
        listener = std::make_unique<Listener>(
            owner, "ABCDE12345", controller,
            ListenerOptions{.socket = socket, .installBin = installBin, .deadline = deadline});
        listener->open(io.get_executor());
        asio::co_spawn(io, listener->run(), asio::detached);
        thread = std::thread{[this] { io.run(); }};
    }

    void TearDown() override {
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
        EXPECT_TRUE(bytes.has_value());
        return decode<Reply>(bytes.value_or("{}"));
    }

    // Runs `client` in a child that has dropped to `uid`; its exit status.
    int asUser(uid_t uid, const std::function<bool()>& client) {
        const pid_t child = ::fork();
        if (child == 0) {
            if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) {
                ::_exit(3);
            }
            ::_exit(client() ? 0 : 1);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    TempDir dir;
    std::filesystem::path socket = dir / "run" / "helper.sock";
    RecordingController controller;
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
    const auto oldMask = ::umask(077);
    start();
    ::umask(oldMask);
    struct stat info {};
    ASSERT_EQ(::stat(socket.parent_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0755u);
    ASSERT_EQ(::lstat(socket.c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0666u);
    EXPECT_EQ(listener->policy().requirement(), peerRequirement("ABCDE12345"));
}

TEST_F(ListenerTest, ALiveSocketIsNeverReplacedAndAStaleOneIs) {
    start();
    Listener second{owner, "ABCDE12345", controller, {.socket = socket, .installBin = "/"}};
    EXPECT_THROW(second.open(io.get_executor()), ClientError);
    EXPECT_TRUE(testing::request(socket, command("status")).has_value()) << "first still serves";

    TempDir other;
    const auto stale = other / "helper.sock";
    {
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
    controller.setState("connected");
    EXPECT_EQ(decodeReply(testing::request(socket, status)).snapshot.state, "connected");
    EXPECT_EQ(decodeReply(testing::request(socket, command("refresh"))).snapshot.message,
              "refresh");
    EXPECT_EQ(decodeReply(testing::request(socket, status)).snapshot.message, "status");
}

TEST_F(ListenerTest, BytesAfterTheOneFrameAreIgnored) {
    start();
    const auto body = command("status");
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
    for (int i = 0; i < 1000 && controller.operations().size() < 300; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    // Statuses are answered inline; a turn for other work must still come
    // while the clients keep on.
    auto turn = std::make_shared<std::promise<void>>();
    auto given = turn->get_future();
    asio::post(io, [turn] { turn->set_value(); });
    const bool ran = given.wait_for(10s) == std::future_status::ready;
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
    const auto answered = [&frame, &path] {
        const int fd = testing::connectTo(path);
        const bool ok = fd >= 0 && testing::sendAll(fd, frame) && testing::readFrame(fd);
        ::close(fd);
        return ok;
    };
    const auto refused = [&frame, &path] {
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
    start(elsewhere.path());
    EXPECT_EQ(testing::request(socket, command("status")), std::nullopt);
    EXPECT_TRUE(controller.operations().empty());
}

TEST_F(ListenerTest, TheSizeGateLiesBetween16383And16384Bytes) {
    start();
    auto body = command("status");
    body.resize(maxRequestBytes - 1, ' ');
    const auto accepted = decodeReply(testing::request(socket, body));
    EXPECT_TRUE(accepted.ok);
    EXPECT_EQ(accepted.snapshot.message, "status");

    // Only the header is sent: the empty reply comes without the body.
    const auto header = encodeFrameHeader(static_cast<std::uint32_t>(maxRequestBytes));
    EXPECT_EQ(testing::exchange(socket, std::string(header.begin(), header.end())), "");
    const auto huge = encodeFrameHeader(0xffffffffu);
    EXPECT_EQ(testing::exchange(socket, std::string(huge.begin(), huge.end())), "");
    EXPECT_EQ(controller.operations().size(), 1u);
}

TEST_F(ListenerTest, RequestsThatDoNotDecodeGetTheInvalidRequestReply) {
    start();
    for (const std::string& body :
         {std::string{}, std::string{"not json"}, std::string{R"({"operation":7})"},
          std::string{"[]"}, std::string{"{}"}}) {
        const auto reply = decodeReply(testing::request(socket, body));
        EXPECT_FALSE(reply.ok) << body;
        EXPECT_EQ(reply.error, "Invalid app request.") << body;
        EXPECT_EQ(reply.code, std::nullopt) << body;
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
    EXPECT_EQ(connect.wait_for(0s), std::future_status::timeout) << "polls did not wait";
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
    const auto reply = testing::readFrame(fd);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(decode<Reply>(*reply).snapshot.message, std::string(4 << 20, 'x'));
    EXPECT_TRUE(testing::atEnd(fd));
    ::close(fd);
}

TEST_F(ListenerTest, StalledVanishingAndGarbageClientsHarmNoOne) {
    start(ownDirectory(), 300ms);
    // Sends half a header and then nothing: closed at the deadline.
    const int stalled = testing::connectTo(socket);
    ASSERT_TRUE(testing::sendAll(stalled, std::string(2, '\0')));
    // Asks for a large reply and closes after two bytes of it.
    const int vanishing = testing::connectTo(socket);
    ASSERT_TRUE(testing::sendAll(vanishing, encodeFrame(command("big"))));
    char two[2];
    ASSERT_EQ(::recv(vanishing, two, sizeof two, MSG_WAITALL), 2);
    ::close(vanishing);
    EXPECT_EQ(testing::exchange(socket, std::string_view{"\x00\x00\x00\x05{{{", 7}), std::nullopt)
        << "a short body times out";

    EXPECT_EQ(decodeReply(testing::request(socket, command("status"))).snapshot.message, "status");
    EXPECT_TRUE(testing::atEnd(stalled));
    ::close(stalled);
}

}  // namespace
}  // namespace quorvane::helper
