// Connect latency: the time from quorvanectl's "connect" to the tunnel being
// up (the command returns once the helper's engine saw it up), against a
// bare openvpn started with the same profile text towards the same gateway,
// both measured in this run on the lab's private machine. Needs root.
//
//   bench_connect [ROUNDS]

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <thread>
#include <vector>

#include "sandbox/lab.hpp"
#include "sandbox/pki.hpp"
#include "sandbox/process.hpp"

namespace {

using namespace quorvane::sandbox;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double millis(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void report(const char* what, const std::vector<double>& v) {
    std::printf("%-44s median %8.1f ms  min %8.1f  max %8.1f  (%zu rounds)\n", what, median(v),
                *std::min_element(v.begin(), v.end()), *std::max_element(v.begin(), v.end()),
                v.size());
}

void must(const CommandResult& result, const char* what) {
    if (result.status != 0) {
        throw std::runtime_error(std::string(what) + " failed: " + result.output);
    }
}

double bareOpenvpn(Lab& lab, const std::string& profile, int round) {
    nlohmann::json grant = lab.control("POST", "/control/grant", {{"nodeId", "ams-1"}});
    fs::path dir = lab.directory() / ("bare-" + std::to_string(round));
    fs::create_directories(dir);
    writeFileAtomically(dir / "client.ovpn", profile, 0600);
    writeFileAtomically(
        dir / "auth.txt",
        grant["username"].get<std::string>() + "\n" + grant["credential"].get<std::string>() + "\n",
        0600);
    SpawnOptions options;
    options.argv = {"/opt/quorvane/runtime/openvpn", "--config",
                    (dir / "client.ovpn").string(),  "--auth-user-pass",
                    (dir / "auth.txt").string(),     "--log",
                    (dir / "openvpn.log").string()};
    options.netns = lab.clientNetns();
    auto start = Clock::now();
    pid_t pid = spawn(options);
    for (;;) {
        std::string log;
        try {
            log = readFile(dir / "openvpn.log");
        } catch (const std::exception&) {
        }
        if (log.find("Initialization Sequence Completed") != std::string::npos) {
            break;
        }
        if (Clock::now() - start > 30s || waitFor(pid, 0ms)) {
            terminate(pid);
            throw std::runtime_error("the bare openvpn did not connect: " + log);
        }
        std::this_thread::sleep_for(1ms);
    }
    double elapsed = millis(Clock::now() - start);
    terminate(pid);
    return elapsed;
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    if (::geteuid() != 0) {
        std::cerr << "bench_connect: run as root (it makes network and mount namespaces)\n";
        return 2;
    }
    try {
        fs::path build = fs::canonical("/proc/self/exe").parent_path().parent_path();
        Lab lab({build, QRV_SOURCE_DIR, {"--release-ms", "0"}, 4242, true});
        lab.startSandbox();
        lab.install();
        lab.startHelper();
        must(lab.ctl({"activate", "--name", "Bench"}, std::nullopt, 60s,
                     lab.activationCodes().front() + "\n"),
             "activate");
        std::vector<double> product;
        std::string profile;
        for (int i = 0; i < rounds; ++i) {
            auto start = Clock::now();
            must(lab.ctl({"connect", "ams-1"}), "connect");
            product.push_back(millis(Clock::now() - start));
            if (profile.empty()) {
                profile = readFile("/var/lib/quorvane/tunnel/client.ovpn");
            }
            must(lab.ctl({"disconnect"}), "disconnect");
        }
        std::vector<double> bare;
        for (int i = 0; i < rounds; ++i) {
            bare.push_back(bareOpenvpn(lab, profile, i));
        }
        report("connect command to tunnel up (quorvanectl)", product);
        report("bare openvpn, same profile (baseline)", bare);
        std::printf("ratio (median / median)                      %8.2f\n",
                    median(product) / median(bare));
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "bench_connect: " << e.what() << "\n";
        return 1;
    }
}
