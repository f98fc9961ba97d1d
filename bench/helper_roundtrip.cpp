// "status" round trips through the helper's listener, service and the real
// controller, against a bare Unix-socket connect/echo/close server with the
// same payload, both measured in this run. Each server runs in its own child
// process; the helper child also reports its resident memory and how often
// it wakes up while idle. Build with the release preset for real numbers
// (the dev preset's sanitizers multiply time and memory).
//
// The controller is the real one over a real SecureStore in a temp dir and a
// transport to an address where nothing listens (the device is not
// activated, as on a fresh install); the engine is the TunnelEngine seam,
// never started by "status".

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/api/api_client.hpp"
#include "core/api/transport.hpp"
#include "core/controller/controller.hpp"
#include "core/records/frame.hpp"
#include "core/records/json.hpp"
#include "helper/daemon/daemon.hpp"
#include "helper/daemon/listener.hpp"
#include "helper/store/secure_store.hpp"

namespace {

using namespace quorvane;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

struct IdleEngine final : TunnelEngine {
    Task<void> start(VPNConnection, std::function<void(EngineEvent)>) override { co_return; }
    Task<void> stop() override { co_return; }
};

struct ControllerProtocol final : HelperProtocol {
    explicit ControllerProtocol(Controller& c) : controller{c} {}
    Task<Reply> send(Command command) override {
        co_return co_await controller.execute(std::move(command));
    }
    Controller& controller;
};

[[noreturn]] void runHelper(const fs::path& root, const fs::path& socket) {
    asio::io_context io{1};
    asio::thread_pool pool{2};
    RealClock clock;
    helper::SecureStore store{pool.get_executor(), root};
    LiveTransport transport{pool.get_executor(),
                            TransportOptions{"https://127.0.0.1:9/api", std::nullopt, {}}};
    APIClient api{store, transport, clock, io.get_executor()};
    IdleEngine engine;
    Controller controller{io.get_executor(), api, store, engine, clock};
    ControllerProtocol protocol{controller};
    helper::Listener listener{
        0,
        "ABCDE12345",
        protocol,
        {.socket = socket, .installBin = fs::read_symlink("/proc/self/exe").parent_path()}};
    std::_Exit(helper::serve(io, listener,
                             helper::ControllerHooks{protocol, [&] { return controller.tick(); },
                                                     [&] { return controller.shutdown(); }},
                             clock));
}

// Reads one frame and answers with the same payload, one connection after
// the other: the least any server of this protocol must do.
[[noreturn]] void runEcho(const fs::path& socket) {
    const int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
    if (::bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(server, SOMAXCONN) != 0) {
        std::_Exit(1);
    }
    for (;;) {
        const int client = ::accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            continue;
        }
        FrameHeader header{};
        if (::recv(client, header.data(), header.size(), MSG_WAITALL) == 4) {
            std::string body(decodeFrameHeader(header), '\0');
            if (::recv(client, body.data(), body.size(), MSG_WAITALL) ==
                static_cast<ssize_t>(body.size())) {
                const auto frame = encodeFrame(body);
                ::send(client, frame.data(), frame.size(), MSG_NOSIGNAL);
            }
        }
        ::close(client);
    }
}

// One connect, request, reply, close; false when it failed.
bool roundTrip(const fs::path& socket, const std::string& frame) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
    bool ok =
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(frame.size());
    FrameHeader header{};
    ok = ok && ::recv(fd, header.data(), header.size(), MSG_WAITALL) == 4;
    if (ok) {
        std::string body(decodeFrameHeader(header), '\0');
        ok = ::recv(fd, body.data(), body.size(), MSG_WAITALL) == static_cast<ssize_t>(body.size());
    }
    ::close(fd);
    return ok;
}

struct Result {
    double p50us = 0;
    double p99us = 0;
    double perSecond = 0;
    int failures = 0;
};

Result measure(const fs::path& socket, const std::string& frame, int clients, int each) {
    std::vector<std::vector<double>> latencies(static_cast<std::size_t>(clients));
    std::vector<int> failures(static_cast<std::size_t>(clients));
    const auto begin = Clock::now();
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            for (int i = 0; i < each; ++i) {
                const auto start = Clock::now();
                if (!roundTrip(socket, frame)) {
                    ++failures[static_cast<std::size_t>(c)];
                }
                latencies[static_cast<std::size_t>(c)].push_back(
                    std::chrono::duration<double, std::micro>(Clock::now() - start).count());
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    std::vector<double> all;
    Result result;
    for (std::size_t c = 0; c < latencies.size(); ++c) {
        all.insert(all.end(), latencies[c].begin(), latencies[c].end());
        result.failures += failures[c];
    }
    std::sort(all.begin(), all.end());
    result.p50us = all[all.size() / 2];
    result.p99us = all[all.size() * 99 / 100];
    result.perSecond = static_cast<double>(all.size()) / seconds;
    return result;
}

long statusField(pid_t pid, const std::string& key) {
    std::ifstream in{"/proc/" + std::to_string(pid) + "/status"};
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with(key + ":")) {
            return std::strtol(line.c_str() + key.size() + 1, nullptr, 10);
        }
    }
    return -1;
}

// Context switches of every thread of `pid`: each is one wake-up.
long wakeUps(pid_t pid) {
    long total = 0;
    for (const auto& task : fs::directory_iterator{"/proc/" + std::to_string(pid) + "/task"}) {
        std::ifstream in{task.path() / "status"};
        std::string line;
        while (std::getline(in, line)) {
            if (line.starts_with("voluntary_ctxt_switches:") ||
                line.starts_with("nonvoluntary_ctxt_switches:")) {
                total += std::strtol(line.c_str() + line.find(':') + 1, nullptr, 10);
            }
        }
    }
    return total;
}

void waitFor(const fs::path& socket, const std::string& frame) {
    for (int i = 0; i < 500 && !roundTrip(socket, frame); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds{10});
    }
}

void print(const char* name, const Result& r) {
    std::printf("  %-28s p50 %8.1f us  p99 %8.1f us  %9.0f req/s  failures %d\n", name, r.p50us,
                r.p99us, r.perSecond, r.failures);
}

}  // namespace

int main() {
    if (::geteuid() != 0) {
        std::puts("helper_roundtrip: needs root (the store is root's)");
        return 0;
    }
    char pattern[] = "/tmp/quorvane-bench-XXXXXX";
    const fs::path dir = ::mkdtemp(pattern);
    fs::create_directory(dir / "root");
    fs::permissions(dir / "root", fs::perms::owner_all);
    const auto frame = encodeFrame(encode(Command{.operation = "status"}));

    const pid_t echo = ::fork();
    if (echo == 0) {
        runEcho(dir / "echo.sock");
    }
    const pid_t helper = ::fork();
    if (helper == 0) {
        runHelper(dir / "root", dir / "run" / "helper.sock");
    }
    waitFor(dir / "echo.sock", frame);
    waitFor(dir / "run" / "helper.sock", frame);
    const long rssStart = statusField(helper, "VmRSS");
    const long anonStart = statusField(helper, "RssAnon");

    std::puts("status round trips (connect, request, reply, close):");
    for (const int clients : {1, 100}) {
        const int each = clients == 1 ? 2000 : 50;
        const auto base = measure(dir / "echo.sock", frame, clients, each);
        const auto ours = measure(dir / "run" / "helper.sock", frame, clients, each);
        std::printf(" %d client(s), %d requests:\n", clients, clients * each);
        print("bare echo (baseline)", base);
        print("helper", ours);
        std::printf(
            "  ratio helper/baseline: p50 %.2fx  p99 %.2fx  throughput %.2fx "
            "(target at most 2x)\n",
            ours.p50us / base.p50us, ours.p99us / base.p99us, base.perSecond / ours.perSecond);
    }

    (void)measure(dir / "run" / "helper.sock", frame, 10, 1000);
    const long rssAfter = statusField(helper, "VmRSS");
    (void)measure(dir / "run" / "helper.sock", frame, 10, 1000);
    const long rssAfterMore = statusField(helper, "VmRSS");
    const long anonAfterMore = statusField(helper, "RssAnon");
    std::printf(
        "helper resident memory: %ld KiB after start-up, %ld KiB after 10,000 more "
        "requests, %ld KiB after 10,000 more (target at most 8192 KiB, no growth)\n",
        rssStart, rssAfter, rssAfterMore);
    std::printf(
        "  of which private (RssAnon): %ld KiB after start-up, %ld KiB at the end; the "
        "rest is pages of shared libraries (curl, OpenSSL, ICU, libstdc++)\n",
        anonStart, anonAfterMore);

    const long before = wakeUps(helper);
    std::this_thread::sleep_for(std::chrono::seconds{6});
    const double perSecond = static_cast<double>(wakeUps(helper) - before) / 6.0;
    std::printf(
        "helper idle wake-ups: %.2f per second (the 2-second tick alone needs 0.5; its "
        "account refresh every 30 s adds a few)\n",
        perSecond);

    ::kill(helper, SIGTERM);
    ::kill(echo, SIGKILL);
    int status = 0;
    ::waitpid(helper, &status, 0);
    ::waitpid(echo, nullptr, 0);
    std::printf("helper stopped by SIGTERM with status %d\n",
                WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    fs::remove_all(dir);
    return 0;
}
