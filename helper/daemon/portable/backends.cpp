// The daemon's seams on a system without a backend: no peer is known (so
// none is admitted), no network or sleep is watched (the tunnel's own
// time-outs notice a dead path), and the diagnostics see no tunnel.

#include <cerrno>

#include "helper/daemon/network_watch.hpp"
#include "helper/daemon/peer.hpp"
#include "helper/daemon/process_memory.hpp"
#include "helper/daemon/system_probes.hpp"

namespace quorvane::helper {

std::optional<Peer> readCredentials(int /*socket*/) {
    return std::nullopt;
}

std::optional<int> readPidfd(int /*socket*/) {
    return -1;
}

std::optional<Peer> readPeer(int /*socket*/) {
    return std::nullopt;
}

bool passWriterCredentials(int /*socket*/) {
    errno = ENOSYS;
    return false;
}

ssize_t receiveNoting(int /*socket*/, char* /*data*/, std::size_t /*size*/, pid_t /*peer*/,
                      bool& byPeer) {
    byPeer = false;
    errno = ENOSYS;
    return -1;
}

bool PeerPolicy::admitsExecutable(pid_t /*pid*/) const {
    return false;
}

bool PeerPolicy::admitsProcess(const Peer& /*peer*/) const {
    return false;
}

bool mappedCodeIsRoots(pid_t /*pid*/) {
    return false;
}

bool untraced(pid_t /*pid*/) {
    return false;
}

struct RouteWatch::Socket {};

RouteWatch::RouteWatch(const Executor& /*executor*/,
                       std::function<void(Controller::NetworkChange)> changed)
    : changed_{std::move(changed)} {}

RouteWatch::~RouteWatch() = default;

bool RouteWatch::open() {
    return false;
}

Task<void> RouteWatch::run() {
    co_return;
}

struct SleepWatch::Bus {};

SleepWatch::SleepWatch(Executor executor, std::function<void()> resumed, std::string busAddress)
    : resumed_{std::move(resumed)},
      address_{std::move(busAddress)},
      executor_{std::move(executor)} {}

SleepWatch::~SleepWatch() = default;

bool SleepWatch::open() {
    return false;
}

Task<void> SleepWatch::run() {
    co_return;
}

std::vector<TunnelInterface> tunnelInterfaces() {
    return {};
}

void useOneHeap() {}

}  // namespace quorvane::helper
