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

// Whether thread `tid` of this process sleeps in the kernel now.
bool sleeping(pid_t tid) {
    std::ifstream stat{"/proc/self/task/" + std::to_string(tid) + "/stat"};
    std::string text{std::istreambuf_iterator<char>{stat}, {}};
    const auto end = text.rfind(')');
    return end != std::string::npos && end + 2 < text.size() && text[end + 2] == 'S';
}

// A signal whose handler is installed without SA_RESTART ends a blocked
// read with EINTR; the read is made again and nothing is lost.
TEST(ReadAll, ReadsInterruptedBySignalsAreMadeAgain) {
    struct sigaction action {};
    action.sa_handler = countInterruption;
    struct sigaction previous {};
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    std::atomic<pid_t> readerTid{0};
    std::optional<std::string> result;
    std::thread reader{[&] {
        readerTid = ::gettid();
        result = readAll(fds[0], limit);
    }};
    while (readerTid == 0) {
        std::this_thread::yield();
    }
    const std::string content = bytesOf(64);
    constexpr int rounds = 8;
    for (int round = 0; round < rounds; ++round) {
        // Waits (for at most a minute) until the reader blocks in its read,
        // interrupts it, and hands it the next piece once the handler ran.
        for (int i = 0; i < 60'000 && !sleeping(readerTid); ++i) {
            std::this_thread::sleep_for(1ms);
        }
        const int before = interruptions.load();
        ::pthread_kill(reader.native_handle(), SIGUSR1);
        for (int i = 0; i < 60'000 && interruptions == before; ++i) {
            std::this_thread::sleep_for(1ms);
        }
        ASSERT_TRUE(writeAll(
            fds[1], std::string_view{content}.substr(static_cast<std::size_t>(round) * 8, 8)));
    }
    ::close(fds[1]);
    reader.join();
    ::close(fds[0]);
    ::sigaction(SIGUSR1, &previous, nullptr);
    EXPECT_EQ(interruptions.load(), rounds);
    EXPECT_EQ(result, content);
}

// A write blocked on a full pipe and interrupted returns what it wrote so
// far; the rest follows, in order.
TEST(WriteAll, InterruptedAndShortWritesStillWriteEverything) {
    struct sigaction action {};
    action.sa_handler = countInterruption;
    struct sigaction previous {};
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    const std::string content = bytesOf(1 << 20);  // sixteen times what a pipe holds
    std::atomic<pid_t> writerTid{0};
    std::optional<bool> written;
    std::thread writer{[&] {
        writerTid = ::gettid();
        written = writeAll(fds[1], content);
        ::close(fds[1]);
    }};
    while (writerTid == 0) {
        std::this_thread::yield();
    }
    const int before = interruptions.load();
    std::string received;
    char chunk[4096];
    for (;;) {
        if (sleeping(writerTid) && interruptions.load() - before < 8) {
            ::pthread_kill(writer.native_handle(), SIGUSR1);
        }
        const ssize_t n = ::read(fds[0], chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        received.append(chunk, static_cast<std::size_t>(n));
    }
    writer.join();
    ::close(fds[0]);
    ::sigaction(SIGUSR1, &previous, nullptr);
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
