/*
 * Listens for new default routes on a netlink socket and for wake-ups on D-Bus, and turns both
 * into plain callbacks. Each watch is used in two steps: `open` acquires the descriptor and
 * reports failure as false, then `run` loops as a coroutine, and ends at once if nothing was
 * opened. A loop drains what has arrived, waits for the descriptor to be ready again and checks
 * for cancellation after each wait. Callbacks run inside that loop, so the next wait starts after
 * they return.
 */
#include "helper/daemon/network_watch.hpp"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <array>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace quorvane::helper {

namespace {

bool cancelled(const asio::cancellation_state& state) {
    return state.cancelled() != asio::cancellation_type::none;
}

// True when the batch of netlink messages in `bytes` adds (or replaces) a
// default route of the main table: a network to use is there. A route
// that went away alone is no reason: nothing could connect until the
// next one comes. The tunnel's own routes (0/1 and 128/1, the
// gateway's host route) are longer prefixes and never count.
bool touchesDefaultRoute(const char* bytes, std::size_t size) {
    // Netlink's own macros cast C-style; the same walk, spelled out.
    const auto aligned = [](std::size_t n) { return (n + 3) & ~std::size_t{3}; };
    const std::size_t headerSize = aligned(sizeof(nlmsghdr));
    std::size_t at = 0;
    while (at + sizeof(nlmsghdr) <= size) {
        nlmsghdr header{};
        std::memcpy(&header, bytes + at, sizeof header);
        // A length under the 16-byte header could leave `at` standing still and loop forever; one
        // past `size` would read beyond the batch. Either ends the walk.
        if (header.nlmsg_len < sizeof(nlmsghdr) || at + header.nlmsg_len > size) {
            break;
        }
        if (header.nlmsg_type == RTM_NEWROUTE && header.nlmsg_len >= headerSize + sizeof(rtmsg)) {
            rtmsg route{};
            std::memcpy(&route, bytes + at + headerSize, sizeof route);
            // Requiring a unicast route leaves out defaults that lead nowhere, such as unreachable
            // or blackhole ones.
            if (route.rtm_dst_len == 0 && route.rtm_table == RT_TABLE_MAIN &&
                route.rtm_type == RTN_UNICAST) {
                return true;
            }
        }
        // Messages start on 4-byte boundaries: one of 45 bytes moves `at` by 48.
        at += aligned(header.nlmsg_len);
    }
    return false;
}

}  // namespace

struct RouteWatch::Socket {
    explicit Socket(const Executor& executor) : descriptor{executor} {}
    asio::posix::stream_descriptor descriptor;
};

RouteWatch::RouteWatch(const Executor& executor, std::function<void()> changed)
    : socket_{std::make_unique<Socket>(executor)}, changed_{std::move(changed)} {}

// Defaulted here, where `Socket` is complete, because the `unique_ptr` must be able to delete it.
RouteWatch::~RouteWatch() = default;

bool RouteWatch::open() {
    // Non-blocking matters: the draining loop in `run` stops when `recv` has nothing left, and
    // would otherwise stall the whole event loop.
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) {
        return false;
    }
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return false;
    }
    // From here the descriptor owns `fd` and closes it; before this, a failure has to close it by
    // hand.
    socket_->descriptor.assign(fd);
    return true;
}

Task<void> RouteWatch::run() {
    if (!socket_->descriptor.is_open()) {
        co_return;
    }
    alignas(nlmsghdr) std::array<char, 16384> buffer{};
    for (;;) {
        // Taking the error as a value keeps a cancelled wait from throwing, so the check below
        // ends the loop quietly.
        boost::system::error_code error;
        co_await socket_->descriptor.async_wait(asio::posix::stream_descriptor::wait_read,
                                                asio::redirect_error(asio::use_awaitable, error));
        if (cancelled(co_await asio::this_coro::cancellation_state)) {
            co_return;
        }
        bool changed = false;
        // Reads until the socket is empty, so a burst of route messages leads to one callback.
        for (;;) {
            const ssize_t n =
                ::recv(socket_->descriptor.native_handle(), buffer.data(), buffer.size(), 0);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0 && errno == ENOBUFS) {
                changed = true;  // messages were lost: one of them may have counted
                continue;
            }
            if (n <= 0) {
                break;
            }
            changed = changed || touchesDefaultRoute(buffer.data(), static_cast<std::size_t>(n));
        }
        if (changed) {
            changed_();
        }
    }
}

struct SleepWatch::Bus {
    explicit Bus(const Executor& executor) : descriptor{executor}, timer{executor} {}
    ~Bus() {
        // The descriptor is the bus's own: sd-bus closes it.
        if (descriptor.is_open()) {
            (void)descriptor.release();
        }
        // Both calls accept null, so this also cleans up a `Bus` that `open` gave up on halfway.
        sd_bus_slot_unref(slot);
        sd_bus_flush_close_unref(bus);
    }
    sd_bus* bus = nullptr;
    sd_bus_slot* slot = nullptr;
    asio::posix::stream_descriptor descriptor;
    asio::steady_timer timer;
};

SleepWatch::SleepWatch(Executor executor, std::function<void()> resumed, std::string busAddress)
    : resumed_{std::move(resumed)},
      address_{std::move(busAddress)},
      executor_{std::move(executor)} {}

SleepWatch::~SleepWatch() = default;

bool SleepWatch::open() {
    auto bus = std::make_unique<Bus>(executor_);
    int result = 0;
    // With an address of its own, the bus must be configured before it is started; the first step
    // that fails leaves its negative code in `result`.
    if (address_.empty()) {
        result = sd_bus_open_system(&bus->bus);
    } else if ((result = sd_bus_new(&bus->bus)) >= 0 &&
               (result = sd_bus_set_address(bus->bus, address_.c_str())) >= 0 &&
               (result = sd_bus_set_bus_client(bus->bus, 1)) >= 0) {
        result = sd_bus_start(bus->bus);
    }
    if (result < 0) {
        return false;
    }
    const auto onSignal = [](sd_bus_message* message, void* self, sd_bus_error*) -> int {
        // sd-bus stores a "b" argument as an int, so a `bool` here would be overrun. The signal
        // carries 1 before sleep and 0 after waking.
        int sleeping = 0;
        if (sd_bus_message_read(message, "b", &sleeping) >= 0 && sleeping == 0) {
            static_cast<SleepWatch*>(self)->resumed_();
        }
        return 0;
    };
    // The raw `this` goes along as `self`, so the watch must stay at its address while the match
    // exists; the slot keeps the match registered.
    if (sd_bus_match_signal(bus->bus, &bus->slot, "org.freedesktop.login1",
                            "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                            "PrepareForSleep", onSignal, this) < 0) {
        return false;
    }
    const int fd = sd_bus_get_fd(bus->bus);
    if (fd < 0) {
        return false;
    }
    bus->descriptor.assign(fd);
    // Stored last, so a non-null `bus_` means that every step succeeded, which `run` relies on.
    bus_ = std::move(bus);
    return true;
}

Task<void> SleepWatch::run() {
    using namespace asio::experimental::awaitable_operators;
    if (!bus_) {
        co_return;
    }
    for (;;) {
        // Everything the bus has for us, then wait for more (or for the
        // time sd-bus asks to be woken at).
        int processed = 0;
        // Each call handles a limited step and returns above zero while there may be more.
        // Stopping early could leave messages already read into sd-bus's queue, which the
        // descriptor would not signal. `resumed_` is called from in here.
        while ((processed = sd_bus_process(bus_->bus, nullptr)) > 0) {
        }
        if (processed < 0) {
            co_return;  // the bus went away; the tunnel's time-outs remain
        }
        std::uint64_t timeout = 0;
        (void)sd_bus_get_timeout(bus_->bus, &timeout);
        bus_->timer.expires_after(std::chrono::seconds{60});
        // The deadline is not converted to a duration: a finite one just shortens the wait from 60
        // seconds to 100 milliseconds.
        if (timeout != UINT64_MAX && timeout != 0) {
            bus_->timer.expires_after(std::chrono::milliseconds{100});
        }
        // POLLOUT means sd-bus has output still to send, so the wait is then for room to write.
        const int events = sd_bus_get_events(bus_->bus);
        auto readable = bus_->descriptor.async_wait((events & POLLOUT) != 0
                                                        ? asio::posix::stream_descriptor::wait_write
                                                        : asio::posix::stream_descriptor::wait_read,
                                                    asio::use_awaitable);
        auto later = bus_->timer.async_wait(asio::use_awaitable);
        // The first wait to finish cancels the other. A failed wait is swallowed because the loop
        // decides by itself: cancellation is checked next, and a broken bus shows up in
        // `sd_bus_process`.
        try {
            co_await (std::move(readable) || std::move(later));
        } catch (const boost::system::system_error&) {
        }
        if (cancelled(co_await asio::this_coro::cancellation_state)) {
            co_return;
        }
    }
}

}  // namespace quorvane::helper
