// Memory and descriptors of the real helper over many connects: 1,000
// connect/disconnect cycles (or the count given) on the lab's private
// machine, with the helper's memory and open descriptors printed after the
// first cycle and every 100 after it. Target: flat, the helper's written
// memory within 1 MB (1024 KiB) of the first cycle's. Each cycle is also a
// reconnect to the same gateway right after the last one left: the gateway
// must never take it for the old session (AUTH_FAILED; target 0), and it
// must have logged every exit notice. Needs root.
//
// Written memory (Private_Dirty) is what only this process can grow: its
// heap, stacks and the pages of its libraries it wrote to. The heap
// (Anonymous) is printed on its own. The other figures move with the rest
// of the machine: Pss divides shared library pages among every process
// that maps them, and the private clean pages (in the private total,
// Private_Clean + Private_Dirty) are library pages that no other process
// maps at the moment, so they become shared when one does. On a shared
// machine both move by a megabyte or more while the helper does nothing.
//
//   bench_soak [CYCLES]

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

#include "sandbox/lab.hpp"

namespace {

using namespace quorvane::sandbox;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Sample {
    long rssKiB = 0;
    long pssKiB = 0;
    long writtenKiB = 0;  // Private_Dirty
    long privateKiB = 0;  // Private_Clean + Private_Dirty
    long heapKiB = 0;     // Anonymous
    long descriptors = -1;
};

Sample sampleOf(pid_t pid) {
    Sample sample;
    const std::string proc = "/proc/" + std::to_string(pid);
    std::ifstream in{proc + "/smaps_rollup"};
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields{line};
        std::string key;
        long value = 0;
        if (!(fields >> key >> value)) {
            continue;
        }
        if (key == "Rss:") {
            sample.rssKiB = value;
        } else if (key == "Pss:") {
            sample.pssKiB = value;
        } else if (key == "Private_Clean:") {
            sample.privateKiB += value;
        } else if (key == "Private_Dirty:") {
            sample.writtenKiB = value;
            sample.privateKiB += value;
        } else if (key == "Anonymous:") {
            sample.heapKiB = value;
        }
    }
    std::error_code error;
    sample.descriptors =
        std::distance(fs::directory_iterator{proc + "/fd", error}, fs::directory_iterator{});
    return sample;
}

// What the engine answers when the runtime's log says AUTH_FAILED.
constexpr const char* rejected = "The gateway rejected this connection.";
// What the gateway logs for a client's exit notice.
constexpr const char* exitNotice = "exit message received by peer";

std::size_t occurrences(const fs::path& file, const std::string& text) {
    std::ifstream in{file};
    const std::string all{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::size_t count = 0;
    for (std::size_t at = 0; (at = all.find(text, at)) != std::string::npos; ++at) {
        ++count;
    }
    return count;
}

void must(const CommandResult& result, const char* what) {
    if (result.status != 0) {
        throw std::runtime_error(std::string(what) + " failed: " + result.output);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const int cycles = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1000;
    if (::geteuid() != 0) {
        std::cerr << "bench_soak: run as root (it makes network and mount namespaces)\n";
        return 2;
    }
    try {
        const fs::path build = fs::canonical("/proc/self/exe").parent_path().parent_path();
        Lab lab({build, QRV_SOURCE_DIR, {"--release-ms", "0"}, 4242, true});
        lab.startSandbox();
        lab.install();
        lab.startHelper();
        // The helper's first refresh may still run: activation waits its turn.
        CommandResult activated;
        for (int attempt = 0; attempt < 20; ++attempt) {
            activated = lab.ctl({"activate", "--name", "Soak"}, std::nullopt, 60s,
                                lab.activationCodes().front() + "\n");
            if (activated.status == 0) {
                break;
            }
            std::this_thread::sleep_for(500ms);
        }
        must(activated, "activate");
        const fs::path gatewayLog = lab.sandboxDir() / "gateways" / "ams-1" / "openvpn.log";
        const std::size_t noticesBefore = occurrences(gatewayLog, exitNotice);
        std::printf(
            "helper after %d connect/disconnect cycles, KiB (target: flat, written within "
            "1024 KiB of the first cycle's):\n",
            cycles);
        Sample first;
        int failed = 0;
        int rejections = 0;
        std::string lastFailure;
        for (int cycle = 1; cycle <= cycles; ++cycle) {
            // A refused connect is counted and the cycle goes on: the
            // figures are about what connecting leaves behind.
            const auto connected = lab.ctl({"connect", "ams-1"});
            if (connected.status != 0) {
                ++failed;
                lastFailure = connected.output;
                if (connected.output.find(rejected) != std::string::npos) {
                    ++rejections;
                }
            }
            must(lab.ctl({"disconnect"}), "disconnect");
            if (cycle == 1 || cycle % 100 == 0 || cycle == cycles) {
                const Sample now = sampleOf(lab.helperPid());
                if (cycle == 1) {
                    first = now;
                }
                std::printf(
                    "  cycle %5d  written %6ld (%+5ld)  heap %6ld (%+5ld)  private %6ld  Rss %6ld  "
                    "Pss %6ld  descriptors %3ld (%+ld)  failed connects %d (AUTH_FAILED %d)\n",
                    cycle, now.writtenKiB, now.writtenKiB - first.writtenKiB, now.heapKiB,
                    now.heapKiB - first.heapKiB, now.privateKiB, now.rssKiB, now.pssKiB,
                    now.descriptors, now.descriptors - first.descriptors, failed, rejections);
                std::fflush(stdout);
            }
        }
        if (failed > 0) {
            std::printf("last failed connect: %s\n", lastFailure.c_str());
        }
        // Each disconnect's exit notice, logged by the gateway a moment later.
        std::size_t notices = 0;
        for (int i = 0; i < 300; ++i) {
            notices = occurrences(gatewayLog, exitNotice) - noticesBefore;
            if (notices >= static_cast<std::size_t>(cycles)) {
                break;
            }
            std::this_thread::sleep_for(10ms);
        }
        std::printf(
            "reconnects to the same gateway: %d, rejected by it (AUTH_FAILED) %d (target 0); "
            "exit notices it logged %zu of %d\n",
            cycles, rejections, notices, cycles);
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "bench_soak: " << e.what() << "\n";
        return 1;
    }
}
