// "status" round trips through the helper's listener, service and the real
// controller, against a bare Unix-socket connect/echo/close server with the
// same payload, both measured in this run: latency, throughput and the CPU
// time each server spends per request. Each server runs as its own program;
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
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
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

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> arguments{argv, argv + argc};
    if (argc == 3 && arguments[1] == "--echo") {
        runEcho(arguments[2]);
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
    const pid_t helper = start({arguments[0], "--helper", (dir / "root").string(),
                                (dir / "run" / "helper.sock").string()});
    waitFor(dir / "echo.sock", frame);
    waitFor(dir / "run" / "helper.sock", frame);
    const auto atStart = memoryOf(helper);

    std::string reply;
    roundTrip(dir / "run" / "helper.sock", frame, &reply);
    std::printf(
        "status round trips (connect, request, reply, close): request %zu bytes, the helper's "
        "reply %zu bytes, the echo's reply the request\n",
        frame.size() - frameHeaderBytes, reply.size());
    // The two servers take turns, round by round and in alternating order,
    // so that a busy spell on the machine falls on both alike.
    constexpr int rounds = 10;
    for (const int clients : {1, 100}) {
        const int each = clients == 1 ? 300 : 10;
        struct Server {
            fs::path socket;
            pid_t pid;
            Run run;
        };
        std::array<Server, 2> servers{Server{dir / "echo.sock", echo, {}},
                                      Server{dir / "run" / "helper.sock", helper, {}}};
        for (int round = 0; round < rounds; ++round) {
            for (const std::size_t turn : {0u, 1u}) {
                auto& server = servers[(turn + static_cast<std::size_t>(round)) % 2];
                measure(server.run, server.socket, frame, clients, each, server.pid);
            }
        }
        const auto base = summarize(std::move(servers[0].run));
        const auto ours = summarize(std::move(servers[1].run));
        std::printf(" %d client(s), %d requests to each server in %d alternating rounds:\n",
                    clients, clients * each * rounds, rounds);
        print("bare echo (baseline)", base);
        print("helper", ours);
        std::printf(
            "  ratio helper/baseline: p50 %.2fx  p99 %.2fx  throughput %.2fx  server CPU %.2fx "
            "(target at most 2x)\n",
            ours.p50us / base.p50us, ours.p99us / base.p99us, base.perSecond / ours.perSecond,
            ours.serverCpuUs / base.serverCpuUs);
    }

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
    int status = 0;
    ::waitpid(helper, &status, 0);
    ::waitpid(echo, nullptr, 0);
    std::printf("helper stopped by SIGTERM with status %d\n",
                WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    fs::remove_all(dir);
    return 0;
}
