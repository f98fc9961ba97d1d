// The bounded read every trusted file goes through, over a regular file
// (whose size it reads first) and a pipe (which has none and returns short
// reads); the whole write beside it.

#include "core/system/io.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace quorvane {
namespace {

using namespace std::chrono_literals;

// Larger than the first buffer a pipe gets, so the buffer has to grow.
constexpr std::size_t limit = 40'000;

std::string bytesOf(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>(i * 131 + 7);
    }
    return bytes;
}

struct Outcome {
    std::optional<std::string> bytes;
    int error = 0;
};

Outcome readFile(const std::string& content) {
    const int fd = ::memfd_create("io_test", MFD_CLOEXEC);
    EXPECT_GE(fd, 0);
    EXPECT_TRUE(writeAll(fd, content));
    ::lseek(fd, 0, SEEK_SET);
    errno = 0;
    Outcome outcome{readAll(fd, limit), errno};
    ::close(fd);
    return outcome;
}

// A writer on another thread hands the bytes out in pieces of `piece`, so
// the reader sees them as they come.
Outcome readPipe(const std::string& content, std::size_t piece) {
    ::signal(SIGPIPE, SIG_IGN);
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    std::thread writer{[&] {
        for (std::size_t at = 0; at < content.size(); at += piece) {
            if (!writeAll(fds[1], std::string_view{content}.substr(at, piece))) {
                break;  // the reader stopped at the limit
            }
        }
        ::close(fds[1]);
    }};
    errno = 0;
    Outcome outcome{readAll(fds[0], limit), errno};
    ::close(fds[0]);  // a writer still going gets EPIPE and stops
    writer.join();
    return outcome;
}

TEST(ReadAll, TheLimitIsTheLargestSizeRead) {
    const struct {
        std::size_t size;
        bool read;
    } cases[] = {{0, true},     {1, true},          {limit - 1, true},
                 {limit, true}, {limit + 1, false}, {3 * limit, false}};
    for (const auto& c : cases) {
        const std::string content = bytesOf(c.size);
        for (const auto& [source, outcome] :
             {std::pair{"file", readFile(content)}, std::pair{"pipe", readPipe(content, 1000)}}) {
            if (c.read) {
                EXPECT_EQ(outcome.bytes, content) << source << " " << c.size;
            } else {
                EXPECT_EQ(outcome.bytes, std::nullopt) << source << " " << c.size;
                EXPECT_EQ(outcome.error, EFBIG) << source << " " << c.size;
            }
        }
    }
}

TEST(ReadAll, AFrameArrivingAByteAtATimeIsReadWhole) {
    const std::string content = bytesOf(300);
    EXPECT_EQ(readPipe(content, 1).bytes, content);
}

TEST(ReadAll, ReadsFromWhereTheDescriptorStands) {
    const int fd = ::memfd_create("io_test", MFD_CLOEXEC);
    ASSERT_TRUE(writeAll(fd, "header:body"));
    ::lseek(fd, 7, SEEK_SET);
    EXPECT_EQ(readAll(fd, limit), "body");
    ::close(fd);
}

TEST(ReadAll, AFailingReadIsReportedWithItsError) {
    const int fd = ::memfd_create("io_test", MFD_CLOEXEC);
    const int writeOnly = ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_WRONLY);
    ASSERT_GE(writeOnly, 0);
    errno = 0;
    EXPECT_EQ(readAll(writeOnly, limit), std::nullopt);
    EXPECT_EQ(errno, EBADF);
    ::close(writeOnly);
    ::close(fd);
}

std::atomic<int> interruptions{0};

void countInterruption(int) {
    interruptions.fetch_add(1);
}

// A thread that runs `work` on one end of a pipe while SIGUSR1 has a handler
// installed without SA_RESTART, so a signal ends its blocked read or write
// early: with EINTR, or with the count moved so far.
class Interruptible {
public:
    template <class Work>
    explicit Interruptible(Work work) {
        struct sigaction action {};
        action.sa_handler = countInterruption;
        ::sigaction(SIGUSR1, &action, &previous_);
        EXPECT_EQ(::pipe2(fds_, O_CLOEXEC), 0);
        thread_ = std::thread{[this, work] {
            tid_ = ::gettid();
            work(fds_);
        }};
        while (tid_ == 0) {
            std::this_thread::yield();
        }
    }
    Interruptible(const Interruptible&) = delete;
    Interruptible& operator=(const Interruptible&) = delete;
    ~Interruptible() {
        join();
        ::sigaction(SIGUSR1, &previous_, nullptr);
    }

    int readEnd() const { return fds_[0]; }
    int writeEnd() const { return fds_[1]; }

    // Whether the thread sleeps in the kernel now (in its read or write:
    // it makes no other call that blocks).
    bool sleeping() const {
        std::ifstream stat{"/proc/self/task/" + std::to_string(tid_) + "/stat"};
        const std::string text{std::istreambuf_iterator<char>{stat}, {}};
        const auto end = text.rfind(')');
        return end != std::string::npos && end + 2 < text.size() && text[end + 2] == 'S';
    }

    void interrupt() { ::pthread_kill(thread_.native_handle(), SIGUSR1); }

    void join() {
        if (thread_.joinable()) {
            thread_.join();
        }
    }

private:
    struct sigaction previous_ {};
    int fds_[2] = {-1, -1};
    std::atomic<pid_t> tid_{0};
    std::thread thread_;
};

// The read is made again after each interruption and nothing is lost.
TEST(ReadAll, ReadsInterruptedBySignalsAreMadeAgain) {
    std::optional<std::string> result;
    Interruptible reader{[&result](const int* fds) { result = readAll(fds[0], limit); }};
    const std::string content = bytesOf(64);
    const int before = interruptions.load();
    constexpr int rounds = 8;
    for (int round = 0; round < rounds; ++round) {
        // Waits (for at most a minute) until the reader blocks in its read,
        // interrupts it, and hands it the next piece once the handler ran.
        for (int i = 0; i < 60'000 && !reader.sleeping(); ++i) {
            std::this_thread::sleep_for(1ms);
        }
        const int seen = interruptions.load();
        reader.interrupt();
        for (int i = 0; i < 60'000 && interruptions == seen; ++i) {
            std::this_thread::sleep_for(1ms);
        }
        ASSERT_TRUE(writeAll(reader.writeEnd(), std::string_view{content}.substr(
                                                    static_cast<std::size_t>(round) * 8, 8)));
    }
    ::close(reader.writeEnd());
    reader.join();
    ::close(reader.readEnd());
    EXPECT_EQ(interruptions.load() - before, rounds);
    EXPECT_EQ(result, content);
}

// A write blocked on a full pipe and interrupted returns what it wrote so
// far; the rest follows, in order.
TEST(WriteAll, InterruptedAndShortWritesStillWriteEverything) {
    const std::string content = bytesOf(1 << 20);  // sixteen times what a pipe holds
    std::optional<bool> written;
    Interruptible writer{[&](const int* fds) {
        written = writeAll(fds[1], content);
        ::close(fds[1]);
    }};
    const int before = interruptions.load();
    std::string received;
    char chunk[4096];
    for (;;) {
        if (interruptions.load() - before < 8 && writer.sleeping()) {
            writer.interrupt();
        }
        const ssize_t n = ::read(writer.readEnd(), chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        received.append(chunk, static_cast<std::size_t>(n));
    }
    writer.join();
    ::close(writer.readEnd());
    EXPECT_GT(interruptions.load(), before);
    EXPECT_EQ(written, true);
    EXPECT_TRUE(received == content) << received.size() << " bytes of " << content.size();
}

TEST(WriteAll, AWriteNobodyReadsFailsWithItsError) {
    ::signal(SIGPIPE, SIG_IGN);
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ::close(fds[0]);
    errno = 0;
    EXPECT_FALSE(writeAll(fds[1], "bytes"));
    EXPECT_EQ(errno, EPIPE);
    ::close(fds[1]);
}

}  // namespace
}  // namespace quorvane
