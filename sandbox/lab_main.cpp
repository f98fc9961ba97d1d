// quorvane-lab: the demo and an interactive shell on a private machine.
//
//   quorvane-lab demo  [--build DIR] [--source DIR]
//   quorvane-lab shell [--build DIR] [--source DIR]
//
// Both bring up the lab (sandbox account service, two real gateways, the
// installed helper daemon in the client namespace) and remove all of it on
// exit, Ctrl-C included.

#include <signal.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>

#include "sandbox/lab.hpp"
#include "sandbox/pki.hpp"
#include "sandbox/process.hpp"

namespace {

using namespace quorvane::sandbox;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Interrupted : std::runtime_error {
    Interrupted() : std::runtime_error("interrupted") {}
};

void checkInterrupt() {
    if (waitsInterrupted()) {
        throw Interrupted();
    }
}

void heading(const std::string& text) {
    std::cout << "\n\033[1m== " << text << "\033[0m" << std::endl;
}

void show(const std::string& text) {
    std::cout << text;
    if (!text.empty() && text.back() != '\n') {
        std::cout << '\n';
    }
    std::cout.flush();
}

CommandResult step(Lab& lab, const std::vector<std::string>& args, const std::string& input = "") {
    std::string line = "$ quorvanectl";
    for (const auto& a : args) {
        line += " " + (a.find(' ') != std::string::npos ? "\"" + a + "\"" : a);
    }
    std::cout << "\033[36m" << line << "\033[0m\n";
    CommandResult result = lab.ctl(args, std::nullopt, 170s, input);
    checkInterrupt();
    show(result.output);
    if (result.status != 0) {
        throw std::runtime_error("quorvanectl " + args.front() + " failed (exit status " +
                                 std::to_string(result.status) + ")");
    }
    return result;
}

void page(Lab& lab, const std::string& address) {
    std::cout << "\033[36m$ GET http://" << address
              << "/\033[0m  (the gateway names the address it saw)\n";
    show(lab.fetch(address, 80, "/"));
}

// The runtime writes its counters every 2 seconds and the helper reads them
// as often: waits (up to 10 s) until the page just fetched shows in them.
void waitForTraffic(Lab& lab) {
    for (int i = 0; i < 20; ++i) {
        const auto result = lab.ctl({"status", "--json"}, std::nullopt, 10s);
        checkInterrupt();
        if (result.status == 0) {
            const auto snapshot = nlohmann::json::parse(result.output, nullptr, false);
            if (snapshot.is_object() && snapshot.value("download", 0) > 0) {
                return;
            }
        }
        std::this_thread::sleep_for(500ms);
    }
}

void dns() {
    std::cout << "\033[36m$ cat /etc/resolv.conf\033[0m\n";
    show(readFile("/etc/resolv.conf"));
}

std::unique_ptr<Lab> bringUp(const fs::path& build, const fs::path& source) {
    heading("Bringing up a private machine (namespaces qve" + std::to_string(::getpid()) +
            "-*; nothing on this computer's own network is touched)");
    auto lab = std::make_unique<Lab>(LabOptions{build, source, {}, 4242, true});
    lab->startSandbox();
    std::cout << "sandbox account service " << lab->ready()["api"].get<std::string>()
              << ", gateways ams1 (UDP) and fra1 (TCP)\n";
    lab->install();
    lab->startHelper();
    std::cout << "helper daemon running in the client namespace, installed under /opt/quorvane\n";
    return lab;
}

int demo(const fs::path& build, const fs::path& source) {
    auto owned = bringUp(build, source);
    Lab& lab = *owned;
    std::string code = lab.activationCodes().front();

    heading("Activate with a sandbox activation code (" + code + ", read from standard input)");
    step(lab, {"activate", "--name", "Demo computer"}, code + "\n");
    heading("The locations");
    step(lab, {"locations"});
    heading("Connect to Amsterdam");
    step(lab, {"connect", "ams-1"});
    heading("Traffic through the tunnel, and the DNS in force");
    page(lab, "10.8.1.1");
    dns();
    waitForTraffic(lab);
    step(lab, {"status"});
    heading("Switch to Frankfurt");
    step(lab, {"connect", "fra-1"});
    page(lab, "10.8.2.1");
    waitForTraffic(lab);
    step(lab, {"status"});
    heading("Disconnect");
    step(lab, {"disconnect"});
    dns();
    heading("Done: everything is being removed");
    return 0;
}

int shell(const fs::path& build, const fs::path& source) {
    auto owned = bringUp(build, source);
    Lab& lab = *owned;
    heading("A shell in the client namespace");
    std::cout << "activation codes:";
    for (const auto& code : lab.activationCodes()) {
        std::cout << " " << code;
    }
    std::cout << "\ntry: quorvanectl activate, quorvanectl locations, quorvanectl connect ams-1,\n"
                 "     curl http://10.8.1.1/ (when curl is installed); exit leaves the lab\n";
    std::cout.flush();
    ::signal(SIGINT, SIG_IGN);
    return lab.shell();
}

}  // namespace

int main(int argc, char** argv) {
    std::string command = argc >= 2 ? argv[1] : "";
    fs::path self = fs::canonical("/proc/self/exe");
    fs::path build = self.parent_path().parent_path();
    fs::path source = QRV_SOURCE_DIR;
    for (int i = 2; i + 1 < argc; i += 2) {
        std::string flag = argv[i];
        if (flag == "--build") {
            build = argv[i + 1];
        } else if (flag == "--source") {
            source = argv[i + 1];
        } else {
            std::cerr << "quorvane-lab: unknown option `" << flag << "'\n";
            return 2;
        }
    }
    if (command != "demo" && command != "shell") {
        std::cerr << "usage: quorvane-lab demo|shell [--build DIR] [--source DIR]\n";
        return 2;
    }
    if (::geteuid() != 0) {
        std::cerr << "quorvane-lab: run as root (it makes network and mount namespaces)\n";
        return 2;
    }
    struct sigaction action {};
    action.sa_handler = [](int) { interruptWaits(); };
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    try {
        return command == "demo" ? demo(build, source) : shell(build, source);
    } catch (const Interrupted&) {
        std::cerr << "\nquorvane-lab: interrupted; the lab was removed\n";
        return 130;
    } catch (const std::exception& e) {
        std::cerr << "\nquorvane-lab: " << e.what() << "\n";
        return 1;
    }
}
