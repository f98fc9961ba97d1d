// Memory and descriptors of the real helper over many connects: 1,000
// connect/disconnect cycles (or the count given) on the lab's private
// machine, with the helper's Rss, Pss and open descriptors printed after the
// first cycle and every 100 after it. Target: flat, the Pss within 1 MB
// (1024 KiB) of the first cycle's. Needs root.
//
//   bench_soak [CYCLES]

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "sandbox/lab.hpp"

namespace {

using namespace quorvane::sandbox;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Sample {
    long rssKiB = -1;
    long pssKiB = -1;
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
        }
    }
    std::error_code error;
    sample.descriptors =
        std::distance(fs::directory_iterator{proc + "/fd", error}, fs::directory_iterator{});
    return sample;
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
        std::printf(
            "helper after %d connect/disconnect cycles (target: flat, Pss within 1024 "
            "KiB of the first cycle's):\n",
            cycles);
        Sample first;
        int failed = 0;
        std::string lastFailure;
        for (int cycle = 1; cycle <= cycles; ++cycle) {
            // A refused connect is counted and the cycle goes on: the
            // figures are about what connecting leaves behind.
            const auto connected = lab.ctl({"connect", "ams-1"});
            if (connected.status != 0) {
                ++failed;
                lastFailure = connected.output;
            }
            must(lab.ctl({"disconnect"}), "disconnect");
            if (cycle == 1 || cycle % 100 == 0 || cycle == cycles) {
                const Sample now = sampleOf(lab.helperPid());
                if (cycle == 1) {
                    first = now;
                }
                std::printf(
                    "  cycle %5d  Rss %6ld KiB  Pss %6ld KiB (%+5ld)  descriptors %3ld (%+ld)  "
                    "failed connects %d\n",
                    cycle, now.rssKiB, now.pssKiB, now.pssKiB - first.pssKiB, now.descriptors,
                    now.descriptors - first.descriptors, failed);
                std::fflush(stdout);
            }
        }
        if (failed > 0) {
            std::printf("last failed connect: %s\n", lastFailure.c_str());
        }
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "bench_soak: " << e.what() << "\n";
        return 1;
    }
}
