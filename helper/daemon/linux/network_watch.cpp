#include "helper/daemon/network_watch.hpp"

#include <linux/if.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "core/system/linux/netlink.hpp"
#include "core/system/linux/system_bus.hpp"

namespace quorvane::helper {

namespace {

bool cancelled(const asio::cancellation_state& state) {
    return state.cancelled() != asio::cancellation_type::none;
}

constexpr std::size_t aligned(std::size_t n) {
    return (n + 3) & ~std::size_t{3};
}

// The route of one RTM_NEWROUTE or RTM_DELROUTE message when it is a
// unicast IPv4 default route of the main table. The tunnel's own routes
// (0/1 and 128/1, the gateway's host route) are longer prefixes and never
// count. Netlink's own macros cast C-style; the same walk, spelled out.
std::optional<DefaultRoutes::Route> defaultRoute(const char* message, std::size_t length) {
    const std::size_t headerSize = aligned(sizeof(nlmsghdr));
    if (length < headerSize + sizeof(rtmsg)) {
        return std::nullopt;
    }
    rtmsg route{};
    std::memcpy(&route, message + headerSize, sizeof route);
    if (route.rtm_family != AF_INET || route.rtm_dst_len != 0 || route.rtm_table != RT_TABLE_MAIN ||
        route.rtm_type != RTN_UNICAST) {
        return std::nullopt;
    }
    DefaultRoutes::Route out;
    std::size_t at = headerSize + aligned(sizeof(rtmsg));
    while (at + sizeof(rtattr) <= length) {
        rtattr attribute{};
        std::memcpy(&attribute, message + at, sizeof attribute);
        if (attribute.rta_len < sizeof(rtattr) || at + attribute.rta_len > length) {
            break;
        }
        const char* value = message + at + aligned(sizeof(rtattr));
        const std::size_t size = attribute.rta_len - aligned(sizeof(rtattr));
        const auto read = [&](auto& field) {
            if (size >= sizeof field) {
                std::memcpy(&field, value, sizeof field);
            }
        };
        switch (attribute.rta_type) {
            case RTA_GATEWAY:
                read(out.gateway);
                break;
            case RTA_OIF:
                read(out.interface);
                break;
            case RTA_PREFSRC:
                read(out.source);
                break;
            case RTA_PRIORITY:
                read(out.priority);
                break;
            default:
                break;
        }
        at += aligned(attribute.rta_len);
    }
    return out;
}

}  // namespace

std::optional<DefaultRoutes::Route> DefaultRoutes::best() const {
    std::optional<Route> lowest;
    for (const Route& route : routes_) {
        if (!withoutCarrier_.contains(route.interface) &&
            (!lowest || route.priority < lowest->priority)) {
            lowest = route;
        }
    }
    return lowest;
}

void DefaultRoutes::resync() {
    routes_.clear();
    dumping_ = true;
}

// An interface that went down or lost its carrier leaves its routes
// without a way out. When it is taken down the kernel also drops its
// routes, and says nothing of it: a default route added again afterwards
// would look like the one that was never gone.
void DefaultRoutes::linkChanged(int interface, unsigned flags, bool removed) {
    if (removed || (flags & IFF_UP) == 0) {
        std::erase_if(routes_, [&](const Route& known) { return known.interface == interface; });
        withoutCarrier_.erase(interface);
    } else if ((flags & IFF_RUNNING) == 0) {
        withoutCarrier_.insert(interface);
    } else {
        withoutCarrier_.erase(interface);
    }
}

std::optional<Controller::NetworkChange> DefaultRoutes::apply(const char* bytes, std::size_t size) {
    // Also when it went and came back within the batch.
    bool hadNone = !best();
    std::size_t at = 0;
    while (at + sizeof(nlmsghdr) <= size) {
        nlmsghdr header{};
        std::memcpy(&header, bytes + at, sizeof header);
        if (header.nlmsg_len < sizeof(nlmsghdr) || at + header.nlmsg_len > size) {
            break;
        }
        if (header.nlmsg_type == NLMSG_DONE || header.nlmsg_type == NLMSG_ERROR) {
            // The dump is over: what it found is where the watch starts.
            if (dumping_) {
                dumping_ = false;
                inUse_ = best();
                return std::nullopt;
            }
        } else if (header.nlmsg_type == RTM_NEWROUTE || header.nlmsg_type == RTM_DELROUTE) {
            if (const auto route = defaultRoute(bytes + at, header.nlmsg_len)) {
                // The kernel tells default routes of the main table apart by
                // their priority: a new one of the same priority replaces.
                std::erase_if(
                    routes_, [&](const Route& known) { return known.priority == route->priority; });
                if (header.nlmsg_type == RTM_NEWROUTE) {
                    routes_.push_back(*route);
                }
            }
        } else if ((header.nlmsg_type == RTM_NEWLINK || header.nlmsg_type == RTM_DELLINK) &&
                   header.nlmsg_len >= aligned(sizeof(nlmsghdr)) + sizeof(ifinfomsg)) {
            ifinfomsg link{};
            std::memcpy(&link, bytes + at + aligned(sizeof(nlmsghdr)), sizeof link);
            linkChanged(link.ifi_index, link.ifi_flags, header.nlmsg_type == RTM_DELLINK);
        }
        hadNone = hadNone || !best();
        at += aligned(header.nlmsg_len);
    }
    const auto now = best();
    if (dumping_ || !now) {
        return std::nullopt;
    }
    if (!inUse_ || !now->samePath(*inUse_)) {
        inUse_ = now;
        return Controller::NetworkChange::moved;
    }
    inUse_ = now;
    return hadNone ? std::optional{Controller::NetworkChange::returned} : std::nullopt;
}

struct RouteWatch::Socket {
    explicit Socket(const Executor& executor) : descriptor{executor} {}
    asio::posix::stream_descriptor descriptor;
};

RouteWatch::RouteWatch(const Executor& executor,
                       std::function<void(Controller::NetworkChange)> changed)
    : socket_{std::make_unique<Socket>(executor)}, changed_{std::move(changed)} {}

RouteWatch::~RouteWatch() = default;

bool RouteWatch::open() {
    const int fd = openRouteNetlink(RTMGRP_IPV4_ROUTE | RTMGRP_LINK);
    if (fd < 0) {
        return false;
    }
    socket_->descriptor.assign(fd);
    return requestDump();
}

// The routes there are now, so that the first message is compared with
// something; the answer arrives on the same socket as the changes.
bool RouteWatch::requestDump() {
    struct {
        nlmsghdr header;
        rtmsg route;
    } request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = RTM_GETROUTE;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.route.rtm_family = AF_INET;
    routes_.resync();
    return ::send(socket_->descriptor.native_handle(), &request, sizeof request, 0) ==
           static_cast<ssize_t>(sizeof request);
}

Task<void> RouteWatch::run() {
    if (!socket_->descriptor.is_open()) {
        co_return;
    }
    alignas(nlmsghdr) std::array<char, 16384> buffer{};
    for (;;) {
        boost::system::error_code error;
        co_await socket_->descriptor.async_wait(asio::posix::stream_descriptor::wait_read,
                                                asio::redirect_error(asio::use_awaitable, error));
        if (cancelled(co_await asio::this_coro::cancellation_state)) {
            co_return;
        }
        std::optional<Controller::NetworkChange> change;
        drainNetlink(
            socket_->descriptor.native_handle(), buffer,
            [&](std::size_t length) {
                if (const auto found = routes_.apply(buffer.data(), length)) {
                    // A move anywhere in the burst outweighs a return.
                    change = change == Controller::NetworkChange::moved ? change : found;
                }
            },
            [&] {
                // Messages were lost: one of them may have counted, and the
                // routes known are no longer sure.
                change = Controller::NetworkChange::moved;
                (void)requestDump();
            });
        if (change) {
            changed_(*change);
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
    auto opened = openSystemBus(address_);
    if (opened.result < 0) {
        return false;
    }
    bus->bus = opened.bus.release();
    const auto onSignal = [](sd_bus_message* message, void* self, sd_bus_error*) -> int {
        int sleeping = 0;
        if (sd_bus_message_read(message, "b", &sleeping) >= 0 && sleeping == 0) {
            static_cast<SleepWatch*>(self)->resumed_();
        }
        return 0;
    };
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
    bus_ = std::move(bus);
    return true;
}

Task<void> SleepWatch::run() {
    using namespace asio::experimental::awaitable_operators;
    // Until the bus is there (early at boot) and whenever it went away (a
    // restart of the bus daemon drops every connection): opened again,
    // less and less often, at most a minute apart.
    constexpr Duration firstPause = std::chrono::milliseconds{500};
    constexpr Duration longestPause = std::chrono::seconds{60};
    Duration pause = firstPause;
    asio::steady_timer retry{executor_};
    for (;;) {
        if (!bus_ && !open()) {
            retry.expires_after(pause);
            boost::system::error_code ignored;
            co_await retry.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
            if (cancelled(co_await asio::this_coro::cancellation_state)) {
                co_return;
            }
            pause = std::min(pause * 2, longestPause);
            continue;
        }
        pause = firstPause;
        // Everything the bus has for us, then wait for more (or for the
        // time sd-bus asks to be woken at).
        int processed = 0;
        while ((processed = sd_bus_process(bus_->bus, nullptr)) > 0) {
        }
        if (processed < 0) {
            bus_.reset();
            continue;
        }
        std::uint64_t timeout = 0;
        (void)sd_bus_get_timeout(bus_->bus, &timeout);
        bus_->timer.expires_after(std::chrono::seconds{60});
        if (timeout != UINT64_MAX && timeout != 0) {
            bus_->timer.expires_after(std::chrono::milliseconds{100});
        }
        const int events = sd_bus_get_events(bus_->bus);
        auto readable = bus_->descriptor.async_wait((events & POLLOUT) != 0
                                                        ? asio::posix::stream_descriptor::wait_write
                                                        : asio::posix::stream_descriptor::wait_read,
                                                    asio::use_awaitable);
        auto later = bus_->timer.async_wait(asio::use_awaitable);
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
