// "status" round trips through the helper's listener, service and the real
// controller, against two bare Unix-socket connect/echo/close servers with
// the same payload: one that does nothing else, and one that performs the
// very peer check the listener performs (the same functions, before and
// after reading the request), all measured in this run: latency, throughput
// and the CPU time each server spends per request. Then what the peer check
// costs on its own, and the owner's status polls beside a flood of refused
// connections from another user. Each server runs as its own program;
// the helper's memory is read from smaps_rollup (Rss, Pss, Private), and how
// often it wakes up while idle. Build with the release preset for real numbers
// (the dev preset's sanitizers multiply time and memory).
//
// The controller is the real one over a real SecureStore in a temp dir and a
// transport to an address where nothing listens (the device is not
// activated, as on a fresh install); the engine is the TunnelEngine seam,
// never started by "status".

#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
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
#include "helper/daemon/peer.hpp"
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

// The echo with the listener's peer check around it: the uid at accept,
// the process before the request is read and again after it, through the
// same functions the listener calls.
[[noreturn]] void runCheckedEcho(const fs::path& socket) {
    const helper::PeerPolicy policy{0, "ABCDE12345",
                                    fs::read_symlink("/proc/self/exe").parent_path()};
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
        auto peer = helper::readCredentials(client);
        const auto pidfd =
            peer && policy.admitsUser(peer->uid) ? helper::readPidfd(client) : std::nullopt;
        if (pidfd) {
            peer->pidfd = *pidfd;
        }
        FrameHeader header{};
        if (pidfd && policy.admitsProcess(*peer) &&
            ::recv(client, header.data(), header.size(), MSG_WAITALL) == 4) {
            std::string body(decodeFrameHeader(header), '\0');
            if (::recv(client, body.data(), body.size(), MSG_WAITALL) ==
                    static_cast<ssize_t>(body.size()) &&
                policy.admitsProcess(*peer)) {
                const auto frame = encodeFrame(body);
                ::send(client, frame.data(), frame.size(), MSG_NOSIGNAL);
            }
        }
        if (pidfd && *pidfd >= 0) {
            ::close(*pidfd);
        }
        ::close(client);
    }
}

// One connect, request, reply, close; false when it failed. `reply` gets
// the reply's payload when asked for.
bool roundTrip(const fs::path& socket, const std::string& frame, std::string* reply = nullptr) {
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
        if (reply != nullptr) {
            *reply = std::move(body);
        }
    }
    ::close(fd);
    return ok;
}

struct Result {
    double p50us = 0;
    double p99us = 0;
    double perSecond = 0;
    double serverCpuUs = 0;  // CPU time the server spent per request
    int failures = 0;
};

// Nanoseconds every thread of `pid` has spent on a CPU.
double cpuNanoseconds(pid_t pid) {
    double total = 0;
    for (const auto& task : fs::directory_iterator{"/proc/" + std::to_string(pid) + "/task"}) {
        std::ifstream in{task.path() / "schedstat"};
        double running = 0;
        if (in >> running) {
            total += running;
        }
    }
    return total;
}

// What the rounds against one server added up to.
struct Run {
    std::vector<double> latencies;  // microseconds, one per request
    double seconds = 0;
    double cpuNanoseconds = 0;
    int failures = 0;
};

// One round: `clients` threads, `each` round trips apiece, added to `run`.
void measure(Run& run, const fs::path& socket, const std::string& frame, int clients, int each,
             pid_t server) {
    const double cpuBefore = cpuNanoseconds(server);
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
    run.seconds += std::chrono::duration<double>(Clock::now() - begin).count();
    run.cpuNanoseconds += cpuNanoseconds(server) - cpuBefore;
    for (std::size_t c = 0; c < latencies.size(); ++c) {
        run.latencies.insert(run.latencies.end(), latencies[c].begin(), latencies[c].end());
        run.failures += failures[c];
    }
}

Result summarize(Run run) {
    std::sort(run.latencies.begin(), run.latencies.end());
    const auto count = static_cast<double>(run.latencies.size());
    Result result;
    result.p50us = run.latencies[run.latencies.size() / 2];
    result.p99us = run.latencies[run.latencies.size() * 99 / 100];
    result.perSecond = count / run.seconds;
    result.serverCpuUs = run.cpuNanoseconds / 1000.0 / count;
    result.failures = run.failures;
    return result;
}

Result measure(const fs::path& socket, const std::string& frame, int clients, int each,
               pid_t server) {
    Run run;
    measure(run, socket, frame, clients, each, server);
    return summarize(std::move(run));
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
    std::printf(
        "  %-22s p50 %8.1f us  p99 %8.1f us  %8.0f req/s  server CPU %6.1f us/req  failures %d\n",
        name, r.p50us, r.p99us, r.perSecond, r.serverCpuUs, r.failures);
}

// What a process costs from /proc/<pid>/smaps_rollup, in KiB: Rss counts
// every shared library page it touched in full, Pss shares them out among
// the processes that map them, Private is what only this process holds.
struct Memory {
    long rss = -1;
    long pss = -1;
    long privateKiB = 0;
    long anonymous = -1;
};

Memory memoryOf(pid_t pid) {
    std::ifstream in{"/proc/" + std::to_string(pid) + "/smaps_rollup"};
    Memory memory;
    std::string key;
    long value = 0;
    std::string unit;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields{line};
        if (!(fields >> key >> value)) {
            continue;
        }
        if (key == "Rss:") {
            memory.rss = value;
        } else if (key == "Pss:") {
            memory.pss = value;
        } else if (key == "Private_Clean:" || key == "Private_Dirty:") {
            memory.privateKiB += value;
        } else if (key == "Anonymous:") {
            memory.anonymous = value;
        }
    }
    return memory;
}

void print(const char* when, const Memory& m) {
    std::printf("  %-30s Rss %6ld KiB  Pss %6ld KiB  Private %6ld KiB  Anonymous %6ld KiB\n", when,
                m.rss, m.pss, m.privateKiB, m.anonymous);
}

// The servers run as fresh programs, not as forks of this one, so that no
// page of the benchmark's own is shared with them copy-on-write and their
// memory figures are their own.
pid_t start(const std::vector<std::string>& arguments) {
    const pid_t child = ::fork();
    if (child == 0) {
        std::vector<char*> argv;
        for (const auto& argument : arguments) {
            argv.push_back(const_cast<char*>(argument.c_str()));
        }
        argv.push_back(nullptr);
        ::execv("/proc/self/exe", argv.data());
        std::_Exit(127);
    }
    return child;
}

// The peer check on its own, on this very process: each part, and the whole
// that the listener runs twice per request.
void checkCost() {
    const helper::PeerPolicy policy{0, "ABCDE12345",
                                    fs::read_symlink("/proc/self/exe").parent_path()};
    const helper::Peer self{.uid = 0,
                            .pid = ::getpid(),
                            .pidfd = static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0))};
    std::ifstream maps{"/proc/self/maps"};
    const auto lines = std::count(std::istreambuf_iterator<char>{maps}, {}, '\n');
    const auto perCall = [](auto&& call) {
        constexpr int calls = 2000;
        const auto begin = Clock::now();
        for (int i = 0; i < calls; ++i) {
            if (!call()) {
                return -1.0;
            }
        }
        return std::chrono::duration<double, std::micro>(Clock::now() - begin).count() / calls;
    };
    const double whole = perCall([&] { return policy.admitsProcess(self); });
    const double mapped = perCall([&] { return helper::mappedCodeIsRoots(self.pid); });
    const double tracer = perCall([&] { return helper::untraced(self.pid); });
    std::printf(
        "peer check of a process with %ld mappings: %.1f us a check (the listener checks twice a "
        "request), of which the mapped code %.1f us and TracerPid %.1f us\n",
        static_cast<long>(lines), whole, mapped, tracer);
    ::close(self.pidfd);
}

// The owner's status polls while another user floods the socket with
// connections the helper refuses, against the same polls without the flood,
// in alternating rounds.
void floodBeside(const fs::path& dir, const std::string& frame) {
    const fs::path socket = dir / "run" / "helper.sock";
    fs::permissions(dir, fs::perms{0755});
    constexpr int flooders = 8;
    constexpr int rounds = 6;
    constexpr int polls = 500;
    Run quiet;
    Run flooded;
    long refused = 0;
    for (int round = 0; round < rounds; ++round) {
        const bool flood = round % 2 == 1;
        int counts[2];
        pid_t child = -1;
        if (flood) {
            if (::pipe(counts) != 0) {
                return;
            }
            child = ::fork();
            if (child == 0) {
                if (::setresgid(65534, 65534, 65534) != 0 ||
                    ::setresuid(65534, 65534, 65534) != 0) {
                    std::_Exit(1);
                }
                std::atomic<bool> going{true};
                std::atomic<long> made{0};
                std::vector<std::thread> threads;
                for (int t = 0; t < flooders; ++t) {
                    threads.emplace_back([&] {
                        sockaddr_un address{};
                        address.sun_family = AF_UNIX;
                        std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
                        while (going) {
                            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
                            if (::connect(fd, reinterpret_cast<sockaddr*>(&address),
                                          sizeof address) == 0) {
                                ++made;
                            }
                            ::close(fd);
                        }
                    });
                }
                char stop = 0;
                (void)::read(counts[0], &stop, 1);
                going = false;
                for (auto& t : threads) {
                    t.join();
                }
                const long total = made;
                (void)::write(counts[1], &total, sizeof total);
                std::_Exit(0);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds{200});
        }
        measure(flood ? flooded : quiet, socket, frame, 1, polls, ::getpid());
        if (flood) {
            const char stop = 1;
            (void)::write(counts[1], &stop, 1);
            ::waitpid(child, nullptr, 0);
            long total = 0;
            if (::read(counts[0], &total, sizeof total) == sizeof total) {
                refused += total;
            }
            ::close(counts[0]);
            ::close(counts[1]);
        }
    }
    const double floodSeconds = flooded.seconds;
    const auto a = summarize(std::move(quiet));
    const auto b = summarize(std::move(flooded));
    std::printf(
        "owner's status polls beside a flood from uid 65534 (%d threads, %.0f refused connections "
        "a second), %d polls each way in %d alternating rounds:\n",
        flooders, static_cast<double>(refused) / floodSeconds, polls * rounds / 2, rounds);
    std::printf("  %-22s p50 %8.1f us  p99 %8.1f us  failures %d\n", "without the flood", a.p50us,
                a.p99us, a.failures);
    std::printf("  %-22s p50 %8.1f us  p99 %8.1f us  failures %d\n", "during the flood", b.p50us,
                b.p99us, b.failures);
    std::printf("  ratio during/without: p50 %.2fx  p99 %.2fx\n", b.p50us / a.p50us,
                b.p99us / a.p99us);
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> arguments{argv, argv + argc};
    if (argc == 3 && arguments[1] == "--echo") {
        runEcho(arguments[2]);
    }
    if (argc == 3 && arguments[1] == "--checked-echo") {
        runCheckedEcho(arguments[2]);
    }
    if (argc == 4 && arguments[1] == "--helper") {
        runHelper(arguments[2], arguments[3]);
    }
    if (::geteuid() != 0) {
        std::puts("helper_roundtrip: needs root (the store is root's)");
        return 0;
    }
    char pattern[] = "/tmp/quorvane-bench-XXXXXX";
    const fs::path dir = ::mkdtemp(pattern);
    fs::create_directory(dir / "root");
    fs::permissions(dir / "root", fs::perms::owner_all);
    const auto frame = encodeFrame(encode(Command{.operation = "status"}));

    const pid_t echo = start({arguments[0], "--echo", (dir / "echo.sock").string()});
    const pid_t checked = start({arguments[0], "--checked-echo", (dir / "checked.sock").string()});
    const pid_t helper = start({arguments[0], "--helper", (dir / "root").string(),
                                (dir / "run" / "helper.sock").string()});
    waitFor(dir / "echo.sock", frame);
    waitFor(dir / "checked.sock", frame);
    waitFor(dir / "run" / "helper.sock", frame);
    const auto atStart = memoryOf(helper);

    std::string reply;
    roundTrip(dir / "run" / "helper.sock", frame, &reply);
    std::printf(
        "status round trips (connect, request, reply, close): request %zu bytes, the helper's "
        "reply %zu bytes, the echo's reply the request\n",
        frame.size() - frameHeaderBytes, reply.size());
    // The three servers take turns, round by round and in rotating order,
    // so that a busy spell on the machine falls on all alike.
    constexpr int rounds = 10;
    for (const int clients : {1, 100}) {
        const int each = clients == 1 ? 300 : 10;
        struct Server {
            fs::path socket;
            pid_t pid;
            Run run;
        };
        std::array<Server, 3> servers{Server{dir / "echo.sock", echo, {}},
                                      Server{dir / "checked.sock", checked, {}},
                                      Server{dir / "run" / "helper.sock", helper, {}}};
        for (int round = 0; round < rounds; ++round) {
            for (const std::size_t turn : {0u, 1u, 2u}) {
                auto& server = servers[(turn + static_cast<std::size_t>(round)) % 3];
                measure(server.run, server.socket, frame, clients, each, server.pid);
            }
        }
        const auto base = summarize(std::move(servers[0].run));
        const auto floor = summarize(std::move(servers[1].run));
        const auto ours = summarize(std::move(servers[2].run));
        std::printf(" %d client(s), %d requests to each server in %d rotating rounds:\n", clients,
                    clients * each * rounds, rounds);
        print("bare echo", base);
        print("echo + peer check", floor);
        print("helper", ours);
        std::printf(
            "  ratio helper/checked echo: p50 %.2fx  throughput %.2fx  p99 %.2fx  server CPU %.2fx "
            "(target: p50 and throughput at most 1.3x)\n",
            ours.p50us / floor.p50us, floor.perSecond / ours.perSecond, ours.p99us / floor.p99us,
            ours.serverCpuUs / floor.serverCpuUs);
        std::printf(
            "  ratio helper/bare echo:    p50 %.2fx  throughput %.2fx  p99 %.2fx  server CPU "
            "%.2fx\n",
            ours.p50us / base.p50us, base.perSecond / ours.perSecond, ours.p99us / base.p99us,
            ours.serverCpuUs / base.serverCpuUs);
        std::printf(
            "  the peer check in the round trip (checked/bare echo): p50 %.2fx (+%.1f us)  "
            "server CPU +%.1f us/req\n",
            floor.p50us / base.p50us, floor.p50us - base.p50us,
            floor.serverCpuUs - base.serverCpuUs);
    }

    checkCost();
    floodBeside(dir, frame);

    const auto afterTimed = memoryOf(helper);
    (void)measure(dir / "run" / "helper.sock", frame, 10, 1000, helper);
    const auto after10k = memoryOf(helper);
    (void)measure(dir / "run" / "helper.sock", frame, 10, 1000, helper);
    const auto after20k = memoryOf(helper);
    std::puts(
        "helper memory (target: Rss at most 8192 KiB, no growth; Rss counts shared library "
        "pages in full, Pss shares them out, Private is the helper's alone; the echo is the "
        "same program, so its figures are what loading the helper's libraries costs before "
        "any work):");
    print("after start-up", atStart);
    print("after the timed rounds", afterTimed);
    print("after 10,000 more requests", after10k);
    print("after 10,000 more again", after20k);
    const auto echoMemory = memoryOf(echo);
    print("bare echo, for comparison", echoMemory);

    const long before = wakeUps(helper);
    std::this_thread::sleep_for(std::chrono::seconds{6});
    const double perSecond = static_cast<double>(wakeUps(helper) - before) / 6.0;
    std::printf(
        "helper idle wake-ups: %.2f per second (the 2-second tick alone needs 0.5; its "
        "account refresh every 30 s adds a few)\n",
        perSecond);

    ::kill(helper, SIGTERM);
    ::kill(echo, SIGKILL);
    ::kill(checked, SIGKILL);
    int status = 0;
    ::waitpid(helper, &status, 0);
    ::waitpid(echo, nullptr, 0);
    ::waitpid(checked, nullptr, 0);
    std::printf("helper stopped by SIGTERM with status %d\n",
                WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    fs::remove_all(dir);
    return 0;
}
