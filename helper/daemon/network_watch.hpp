#pragma once

// Tells the helper when the network under a tunnel changed, so it can
// renew or reconnect at once instead of waiting for the tunnel's own
// time-out: a default route came (a route netlink message), or the
// computer woke from sleep (logind's PrepareForSleep(false) on the system
// bus). Each watch runs on the helper's loop and calls `changed` there.
// A watch that cannot be opened is left out: the tunnel's own time-outs
// still notice a dead path, only later.

#include <functional>
#include <memory>
#include <string>

#include "core/async/task.hpp"

namespace quorvane::helper {

class RouteWatch {
public:
    RouteWatch(const Executor& executor, std::function<void()> changed);
    ~RouteWatch();
    RouteWatch(const RouteWatch&) = delete;
    RouteWatch& operator=(const RouteWatch&) = delete;

    // False when the kernel refused the socket.
    bool open();
    // Until cancelled: one call of `changed` per batch of messages that
    // added or replaced a default route of the main table (one removed
    // alone leaves nothing to connect through).
    Task<void> run();

private:
    struct Socket;
    std::unique_ptr<Socket> socket_;
    std::function<void()> changed_;
};

class SleepWatch {
public:
    // `busAddress` empty: the system bus.
    SleepWatch(Executor executor, std::function<void()> resumed, std::string busAddress = {});
    ~SleepWatch();
    SleepWatch(const SleepWatch&) = delete;
    SleepWatch& operator=(const SleepWatch&) = delete;

    // False when the bus cannot be reached or the match not added.
    bool open();
    // Until cancelled: `resumed` once per PrepareForSleep(false).
    Task<void> run();

private:
    struct Bus;
    std::unique_ptr<Bus> bus_;
    std::function<void()> resumed_;
    std::string address_;
    Executor executor_;
};

}  // namespace quorvane::helper
