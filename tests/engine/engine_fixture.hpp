#pragma once

// An installation in a temp dir for the engine: a bundle holding a runtime
// and a stand-in for the helper's script mode, an empty storage root, and
// a grant whose profile carries a fresh CA and tls-crypt key.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "helper/engine/openvpn_engine.hpp"
#include "helper/events/event_ring.hpp"
#include "tests/engine/pki.hpp"
#include "tests/store/sha256.hpp"
#include "tests/store/temp_root.hpp"

namespace quorvane::testing {

using Kind = EngineEvent::Kind;

// The engine's failures as the user reads them.
inline const std::string stoppedEarly = "The VPN tunnel stopped before connecting.";
inline const std::string rejected =
    "The gateway rejected this connection. Check your plan and try again.";
inline const std::string unverified = "The VPN could not verify its gateway or configuration.";
inline const std::string tooSlow = "The VPN did not connect in time. Try another location.";
inline const std::string unanswered = "The gateway did not answer. Choose another location.";
inline const std::string offline = "Check your internet connection and try again.";

// Runs `task` on `io` until it is done, also while other tasks (the watch)
// keep the context busy.
template <class T>
T runUntilDone(asio::io_context& io, Task<T> task) {
    auto result = asio::co_spawn(io, std::move(task), asio::use_future);
    while (result.wait_for(std::chrono::seconds{0}) != std::future_status::ready) {
        io.restart();
        io.run_one_for(std::chrono::milliseconds{10});
    }
    return result.get();
}

inline void pump(asio::io_context& io, std::chrono::milliseconds time) {
    io.restart();
    io.run_for(time);
}

// Runs `io` until `done()` holds; false if it still does not after `limit`.
// The limit only bounds a broken run: a loaded machine may take its time,
// so tests wait for what they expect instead of for a fixed while.
template <class Done>
bool pumpUntil(asio::io_context& io, Done done,
               std::chrono::milliseconds limit = std::chrono::seconds{30}) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        io.restart();
        io.run_one_for(std::chrono::milliseconds{10});
    }
    return true;
}

// One process, held by a pidfd so that a later process given the same id
// (ids wrap quickly on a busy machine) is never mistaken for it.
class ProcessHandle {
public:
    explicit ProcessHandle(pid_t pid) : fd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {
        if (fd_ < 0) {
            throw std::runtime_error("pidfd_open " + std::to_string(pid));
        }
    }
    ProcessHandle(const ProcessHandle&) = delete;
    ProcessHandle& operator=(const ProcessHandle&) = delete;
    ~ProcessHandle() { ::close(fd_); }

    // The process has ended (whether or not its parent has reaped it).
    bool ended() const {
        pollfd ready{fd_, POLLIN, 0};
        return ::poll(&ready, 1, 0) == 1;
    }

private:
    int fd_;
};

// How many live processes run `executable`.
inline int processesRunning(const std::filesystem::path& executable) {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::error_code error;
        const auto exe = std::filesystem::read_symlink(entry.path() / "exe", error);
        if (!error && exe == executable) {
            ++count;
        }
    }
    return count;
}

class EngineFixture {
public:
    static constexpr const char* gatewayDomain = "test.quorvane";
    static constexpr const char* gatewayName = "gw1.vpn.test.quorvane";

    // `runtime` is copied into the bundle; the helper stand-in exits 0.
    explicit EngineFixture(const std::filesystem::path& runtime) {
        namespace fs = std::filesystem;
        fs::create_directories(bundle() / "runtime");
        fs::create_directories(bundle() / "libexec");
        fs::create_directories(storage());
        fs::create_directories(root / "pki");
        for (const auto& dir : {bundle(), bundle() / "runtime", bundle() / "libexec", storage()}) {
            ::chmod(dir.c_str(), 0755);
        }
        fs::copy_file(runtime, bundle() / "runtime" / "openvpn");
        ::chmod((bundle() / "runtime" / "openvpn").c_str(), 0755);
        writeFile(bundle() / "libexec" / "quorvane-dns-script", "#!/bin/sh\nexit 0\n", 0755);
        pki = TestPKI::make(root / "pki", gatewayName);
        settings.gatewayDomain = gatewayDomain;
    }

    std::filesystem::path bundle() const { return root / "opt"; }
    std::filesystem::path storage() const { return root / "var"; }
    std::string runtimeHash() const { return sha256(slurp(bundle() / "runtime" / "openvpn")); }
    std::string helperHash() const {
        return sha256(slurp(bundle() / "libexec" / "quorvane-dns-script"));
    }

    std::unique_ptr<helper::OpenVPNEngine> makeEngine(helper::EngineTiming timing = {},
                                                      std::string hash = {}) {
        return std::make_unique<helper::OpenVPNEngine>(
            helper::OpenVPNEngine::Collaborators{io.get_executor(), pool.get_executor(), clock,
                                                 [this] { ++dnsRemovals; }, &ring},
            helper::EnginePaths{bundle(), storage()}, settings, hash.empty() ? runtimeHash() : hash,
            helperHash(), timing);
    }

    VPNConnection grant(const std::string& username, const std::string& address,
                        std::int64_t port = 1194) const {
        Node node;
        node.id = "gw1";
        node.hostname = gatewayName;
        node.port = port;
        node.protocol = "udp";
        node.address = address;
        VPNConnection connection;
        connection.state = "ready";
        connection.node = node;
        connection.profile = pki.serverProfile();
        connection.username = username;
        connection.credential = std::string(40, 'c');
        return connection;
    }

    TempRoot root;
    TestPKI pki;
    Settings settings;
    asio::io_context io;
    asio::thread_pool pool{2};
    RealClock clock;
    EventRing ring{clock};
    int dnsRemovals = 0;
};

}  // namespace quorvane::testing
