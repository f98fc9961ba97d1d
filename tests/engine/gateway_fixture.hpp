#pragma once

// A real OpenVPN gateway for end-to-end tests: two network namespaces joined
// by a veth pair, both named with the test's pid, and an OpenVPN server in
// one of them that accepts exactly one user name and credential. The test
// process enters the client namespace so that everything it spawns (the
// engine's runtime) runs there; nothing touches the host's own network.
// Everything is undone in the destructors, also when a test fails.

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "tests/engine/pki.hpp"

namespace quorvane::testing {

class NetnsPair {
public:
    static constexpr const char* serverAddress = "10.201.0.1";
    static constexpr const char* clientAddress = "10.201.0.2";

    NetnsPair() {
        const std::string pid = std::to_string(::getpid());
        server = "qrv" + pid + "s";
        client = "qrv" + pid + "c";
        serverLink = "qv" + pid + "s";
        clientLink = "qv" + pid + "c";
        removeAll();  // leftovers of a crashed run that had this pid
        original_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        try {
            mustRun({"ip", "netns", "add", server});
            mustRun({"ip", "netns", "add", client});
            mustRun({"ip", "link", "add", serverLink, "type", "veth", "peer", "name", clientLink});
            mustRun({"ip", "link", "set", serverLink, "netns", server});
            mustRun({"ip", "link", "set", clientLink, "netns", client});
            mustRun({"ip", "-n", server, "addr", "add", std::string(serverAddress) + "/24", "dev",
                     serverLink});
            mustRun({"ip", "-n", client, "addr", "add", std::string(clientAddress) + "/24", "dev",
                     clientLink});
            for (const auto& [ns, link] : {std::pair{server, serverLink}, {client, clientLink}}) {
                mustRun({"ip", "-n", ns, "link", "set", "lo", "up"});
                mustRun({"ip", "-n", ns, "link", "set", link, "up"});
            }
            mustRun({"ip", "-n", client, "route", "add", "default", "via", serverAddress});
        } catch (...) {
            removeAll();
            throw;
        }
    }
    NetnsPair(const NetnsPair&) = delete;
    NetnsPair& operator=(const NetnsPair&) = delete;
    ~NetnsPair() {
        leave();
        removeAll();
        if (original_ >= 0) {
            ::close(original_);
        }
    }

    // Moves the calling thread (and what it spawns from now on) into the
    // client namespace.
    void enterClient() {
        const int fd = ::open(("/run/netns/" + client).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
            throw std::runtime_error("cannot enter " + client);
        }
        ::close(fd);
        entered_ = true;
    }

    void leave() {
        if (entered_ && original_ >= 0) {
            ::setns(original_, CLONE_NEWNET);
            entered_ = false;
        }
    }

    std::string server;
    std::string client;
    std::string serverLink;
    std::string clientLink;

private:
    void removeAll() {
        // Deleting a namespace also deletes the veth end inside it.
        runCommand({"ip", "netns", "del", server});
        runCommand({"ip", "netns", "del", client});
        runCommand({"ip", "link", "del", serverLink});
    }

    int original_ = -1;
    bool entered_ = false;
};

// An OpenVPN server in the pair's server namespace on UDP port 1194, with
// the tunnel network 10.8.0.0/24 (the gateway is 10.8.0.1).
class GatewayServer {
public:
    static constexpr const char* tunnelAddress = "10.8.0.1";

    GatewayServer(const NetnsPair& net, const TestPKI& pki, const std::filesystem::path& dir,
                  const std::string& username, const std::string& credential)
        : log_(dir / "server.log") {
        const auto check = dir / "check.sh";
        std::ofstream(check) << "#!/bin/sh\n{ read user; read pass; } < \"$1\"\n"
                             << "[ \"$user\" = \"" << username << "\" ] && [ \"$pass\" = \""
                             << credential << "\" ]\n";
        std::filesystem::permissions(check, std::filesystem::perms(0755));
        const auto config = dir / "server.conf";
        std::ofstream(config) << "dev tun\nproto udp\nlocal " << NetnsPair::serverAddress
                              << "\nport 1194\nserver 10.8.0.0 255.255.255.0\ntopology subnet\n"
                              << "ca " << pki.caCert().string() << "\ncert "
                              << pki.serverCert().string() << "\nkey " << pki.serverKey().string()
                              << "\ndh none\ntls-crypt " << pki.tlsCrypt().string() << "\n"
                              << "data-ciphers AES-256-GCM:AES-128-GCM:CHACHA20-POLY1305\n"
                              << "verify-client-cert none\nusername-as-common-name\n"
                              << "script-security 2\nauth-user-pass-verify " << check.string()
                              << " via-file\nkeepalive 2 10\nverb 3\n";
        pid_ = ::fork();
        if (pid_ < 0) {
            throw std::runtime_error("fork failed");
        }
        if (pid_ == 0) {
            // Also ends when the test dies without its clean-up.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            const int devNull = ::open("/dev/null", O_RDWR);
            ::dup2(devNull, 0);
            ::dup2(devNull, 1);
            ::dup2(devNull, 2);
            ::execlp("ip", "ip", "netns", "exec", net.server.c_str(), "openvpn", "--config",
                     config.c_str(), "--log", log_.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds{10};
        while (slurp(log_).find("Initialization Sequence Completed") == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline ||
                ::waitpid(pid_, nullptr, WNOHANG) != 0) {
                stop();
                throw std::runtime_error("the gateway did not start: " + slurp(log_));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds{20});
        }
    }
    GatewayServer(const GatewayServer&) = delete;
    GatewayServer& operator=(const GatewayServer&) = delete;
    ~GatewayServer() { stop(); }

    std::string log() const { return slurp(log_); }

private:
    void stop() {
        if (pid_ <= 0) {
            return;
        }
        ::kill(pid_, SIGTERM);
        for (int i = 0; i < 50; ++i) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds{100});
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

    std::filesystem::path log_;
    pid_t pid_ = -1;
};

}  // namespace quorvane::testing
