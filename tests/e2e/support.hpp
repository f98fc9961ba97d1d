#pragma once

// What the end-to-end suites share on top of the lab: quorvanectl as the
// owner, and waiting on what the helper reports.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sandbox/lab.hpp"
#include "sandbox/pki.hpp"

namespace quorvane::sandbox {

// The resolver file the lab writes, as it must be whenever no tunnel is up.
inline constexpr const char* labResolver =
    "# lab resolver\nnameserver 192.0.2.53\nsearch lab.test\n";

inline std::string readOrEmpty(const std::filesystem::path& path) {
    try {
        return readFile(path);
    } catch (const std::exception&) {
        return "";
    }
}

// Why a lab cannot be made on this machine (it needs root for its
// namespaces, and nftables for the kill switch), or empty when it can.
inline std::string labUnavailable() {
    if (::geteuid() != 0) {
        return "needs root (network and mount namespaces)";
    }
    if (!std::filesystem::exists("/usr/sbin/nft")) {
        return "nftables is not installed (scripts/install-deps)";
    }
    return "";
}

// The snapshot `quorvanectl status --json` prints as the owner; an empty
// object when it printed none (the helper is down, say).
inline nlohmann::json ownerStatus(Lab& lab) {
    const nlohmann::json snapshot =
        nlohmann::json::parse(lab.ownerCommand({"status", "--json"}).output, nullptr, false);
    return snapshot.is_discarded() ? nlohmann::json::object() : snapshot;
}

// Takes a snapshot until `ok` holds for one; returns the last. A failure
// of the calling test when `timeout` passes first.
inline nlohmann::json pollUntil(const std::function<nlohmann::json()>& snapshot,
                                const std::function<bool(const nlohmann::json&)>& ok,
                                std::chrono::seconds timeout, const std::string& what) {
    using namespace std::chrono_literals;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    nlohmann::json last;
    while (std::chrono::steady_clock::now() < deadline) {
        last = snapshot();
        if (ok(last)) {
            return last;
        }
        std::this_thread::sleep_for(250ms);
    }
    ADD_FAILURE() << "timed out waiting for " << what << "; last snapshot " << last.dump();
    return last;
}

// A lab with its sandbox serving and this build installed.
inline std::unique_ptr<Lab> installedLab(const LabOptions& options) {
    auto lab = std::make_unique<Lab>(options);
    lab->startSandbox();
    lab->install();
    return lab;
}

// Activates the lab's computer as "Lab computer" with the sandbox's first
// code, as its owner; returns quorvanectl's exit status.
inline int activateLab(Lab& lab) {
    return lab
        .ownerCommand({"activate", "--name", "Lab computer"}, lab.activationCodes().front() + "\n")
        .status;
}

// The end of a suite's lab: the helper's log when the test failed, then
// `quiet` (what still sends stops), the way out and an orderly stop of the
// helper, then the lab's own clean-up.
inline void closeLab(std::unique_ptr<Lab>& lab, bool failed, const std::function<void()>& quiet) {
    if (!lab) {
        return;
    }
    if (failed) {
        std::cerr << "--- helper log\n" << readOrEmpty(lab->helperLog()) << "---\n";
    }
    quiet();
    if (lab->helperRunning()) {
        lab->ownerCommand({"restore-network"});
        lab->stopHelper(SIGTERM);
    }
    lab.reset();
}

}  // namespace quorvane::sandbox
