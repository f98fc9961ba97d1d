/*
 * Resolves host names to numeric addresses over marked sockets and remembers the answers.
 * resolve() first consults known(), which answers numeric hosts and unexpired entries at once;
 * otherwise it picks the resolvers from the tunnel flag, calls the lookup function and stores a
 * non-empty answer with its expiry. lookUpMarked() builds a c-ares channel for a single call and
 * drives it with poll until onAnswer() has filled the Pending it was given. Lock order is
 * lookingUp_ before mutex_, and mutex_ is not held while a lookup runs, so known() and
 * setTunnelUp() don't wait for the network.
 */
#include "core/api/service_names.hpp"

#include <ares.h>
#include <arpa/inet.h>
#include <poll.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include "core/system/own_mark.hpp"

namespace quorvane {
namespace {

bool numericAddress(const std::string& text) {
    std::array<unsigned char, 16> bytes{};
    return ::inet_pton(AF_INET, text.c_str(), bytes.data()) == 1 ||
           ::inet_pton(AF_INET6, text.c_str(), bytes.data()) == 1;
}

// The library's global state, set up once for the process.
void initOnce() {
    // Initialisation of a function-local static runs once even when several threads arrive
    // together.
    static const int status = ::ares_library_init(ARES_LIB_INIT_ALL);
    (void)status;
}

struct ChannelFree {
    void operator()(ares_channel channel) const { ::ares_destroy(channel); }
};
using Channel = std::unique_ptr<std::remove_pointer_t<ares_channel>, ChannelFree>;

// A socket the library could not mark still goes out: unmarked, the kill
// switch drops it, which is the safe way to fail.
int markSocket(ares_socket_t fd, int /*type*/, void* /*data*/) {
    (void)markAsOwn(fd);
    return 0;
}

// Replaces the channel's servers with the numeric entries of the list, in order; false when none
// could be parsed or c-ares refuses them.
bool setServers(ares_channel channel, const std::vector<std::string>& servers) {
    // Sized up front and never grown, because the nodes point at one another inside this vector.
    std::vector<ares_addr_node> nodes(servers.size());
    std::size_t used = 0;
    for (const auto& server : servers) {
        auto& node = nodes[used];
        std::memset(&node, 0, sizeof node);
        if (::inet_pton(AF_INET, server.c_str(), &node.addr.addr4) == 1) {
            node.family = AF_INET;
        } else if (::inet_pton(AF_INET6, server.c_str(), &node.addr.addr6) == 1) {
            node.family = AF_INET6;
        } else {
            continue;
        }
        if (used > 0) {
            nodes[used - 1].next = &node;
        }
        ++used;
    }
    // c-ares copies the list, so the nodes may go when this function returns.
    return used > 0 && ::ares_set_servers(channel, nodes.data()) == ARES_SUCCESS;
}

struct Pending {
    bool done = false;
    NameAnswer answer;
};

// Runs inside a c-ares call on the looking-up thread. It owns the result and must free it on each
// path; on failure the answer stays empty.
void onAnswer(void* data, int status, int /*timeouts*/, ares_addrinfo* result) {
    auto& pending = *static_cast<Pending*>(data);
    pending.done = true;
    if (status != ARES_SUCCESS || result == nullptr) {
        if (result != nullptr) {
            ::ares_freeaddrinfo(result);
        }
        return;
    }
    // Minus one means no record counted yet: records of 300 and 60 seconds give 60, and no usable
    // record gives 0.
    int shortest = -1;
    for (const auto* node = result->nodes; node != nullptr; node = node->ai_next) {
        std::array<char, INET6_ADDRSTRLEN> text{};
        const void* bytes =
            node->ai_family == AF_INET
                ? static_cast<const void*>(
                      &reinterpret_cast<const sockaddr_in*>(node->ai_addr)->sin_addr)
                : static_cast<const void*>(
                      &reinterpret_cast<const sockaddr_in6*>(node->ai_addr)->sin6_addr);
        // The family is checked before the bytes are read, since the choice above treats anything
        // but IPv4 as IPv6.
        if ((node->ai_family == AF_INET || node->ai_family == AF_INET6) &&
            ::inet_ntop(node->ai_family, bytes, text.data(), text.size()) != nullptr) {
            std::string address{text.data()};
            if (std::find(pending.answer.addresses.begin(), pending.answer.addresses.end(),
                          address) == pending.answer.addresses.end()) {
                pending.answer.addresses.push_back(std::move(address));
            }
            shortest = shortest < 0 ? node->ai_ttl : std::min(shortest, node->ai_ttl);
        }
    }
    pending.answer.ttl = std::chrono::seconds{std::max(shortest, 0)};
    ::ares_freeaddrinfo(result);
}

}  // namespace

NameAnswer lookUpMarked(const std::string& host, const std::vector<std::string>& servers,
                        std::chrono::milliseconds limit) {
    initOnce();
    ares_options options{};
    options.timeout = static_cast<int>(limit.count());
    options.tries = 2;
    // The hosts file first, as the system's resolver reads it: a name
    // pinned there needs no query at all.
    char lookups[] = "fb";
    options.lookups = lookups;
    ares_channel raw = nullptr;
    if (::ares_init_options(&raw, &options,
                            ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_LOOKUPS) !=
        ARES_SUCCESS) {
        return {};
    }
    const Channel channel{raw};
    ::ares_set_socket_callback(channel.get(), &markSocket, nullptr);
    // Without this replacement the channel would ask the servers it took from the system's
    // configuration.
    if (!setServers(channel.get(), servers)) {
        return {};
    }
    ares_addrinfo_hints hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // c-ares holds a pointer to this until the callback runs, which may be before ares_getaddrinfo
    // returns; the loop is then skipped.
    Pending pending;
    ::ares_getaddrinfo(channel.get(), host.c_str(), nullptr, &hints, &onAnswer, &pending);
    while (!pending.done) {
        std::array<ares_socket_t, ARES_GETSOCK_MAXNUM> sockets{};
        const int bits = ::ares_getsock(channel.get(), sockets.data(), ARES_GETSOCK_MAXNUM);
        std::array<pollfd, ARES_GETSOCK_MAXNUM> polled{};
        nfds_t count = 0;
        for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
            const bool reading = ARES_GETSOCK_READABLE(bits, i);
            const bool writing = ARES_GETSOCK_WRITABLE(bits, i);
            if (reading || writing) {
                polled[count++] = pollfd{
                    .fd = sockets[static_cast<std::size_t>(i)],
                    .events = static_cast<short>((reading ? POLLIN : 0) | (writing ? POLLOUT : 0)),
                    .revents = 0};
            }
        }
        timeval wait{};
        const timeval* next = ::ares_timeout(channel.get(), nullptr, &wait);
        // The wait until the next query deadline, so 1 s and 500000 µs become 1500; 100 when
        // nothing is scheduled.
        const int milliseconds =
            next == nullptr ? 100 : static_cast<int>(next->tv_sec * 1000 + next->tv_usec / 1000);
        const int ready = ::poll(polled.data(), count, milliseconds);
        // Nothing was ready or poll was interrupted: passing no sockets lets c-ares expire overdue
        // tries, which finally ends the loop through the callback.
        if (ready <= 0) {
            ::ares_process_fd(channel.get(), ARES_SOCKET_BAD, ARES_SOCKET_BAD);
            continue;
        }
        for (nfds_t i = 0; i < count; ++i) {
            ::ares_process_fd(channel.get(),
                              (polled[i].revents & (POLLIN | POLLERR | POLLHUP)) != 0
                                  ? polled[i].fd
                                  : ARES_SOCKET_BAD,
                              (polled[i].revents & POLLOUT) != 0 ? polled[i].fd : ARES_SOCKET_BAD);
        }
    }
    return pending.answer;
}

ServiceNames::ServiceNames(const Clock& clock, ServiceNamesOptions options, NameLookup lookup)
    : clock_{clock}, options_{std::move(options)}, lookup_{std::move(lookup)} {}

void ServiceNames::setTunnelUp(bool up) {
    const std::lock_guard lock{mutex_};
    tunnelUp_ = up;
}

bool ServiceNames::tunnelUp() const {
    const std::lock_guard lock{mutex_};
    return tunnelUp_;
}

ServiceNames::Known ServiceNames::known(const std::string& host) const {
    if (numericAddress(host)) {
        return {.addresses = {host}, .fresh = true};
    }
    const std::lock_guard lock{mutex_};
    const auto found = entries_.find(host);
    if (found == entries_.end()) {
        return {};
    }
    // The comparison is strict, so an entry with a time to live of 0 is never fresh and serves
    // just as a fallback.
    return {.addresses = found->second.addresses, .fresh = clock_.now() < found->second.expires};
}

std::vector<std::string> ServiceNames::resolve(const std::string& host) {
    if (auto cached = known(host); cached.fresh || host.empty()) {
        return std::move(cached.addresses);
    }
    // Held through the whole lookup, so callers for different names queue here too. known() and
    // tunnelUp() take mutex_ themselves and must not be called with it held.
    const std::lock_guard one{lookingUp_};
    // Someone else may have looked it up while this caller waited.
    auto cached = known(host);
    if (cached.fresh) {
        return std::move(cached.addresses);
    }
    const bool through = tunnelUp();
    std::vector<std::string> servers;
    // An empty tunnel list does not fall back to the system's resolvers: no query is made and the
    // old answer is returned.
    if (through) {
        servers = options_.tunnelResolvers;
    } else if (options_.systemResolvers) {
        servers = options_.systemResolvers();
    }
    auto answer = servers.empty() ? NameAnswer{} : lookup_(host, servers);
    // A failed lookup leaves the stored entry and its expiry untouched, so the next call tries
    // again.
    if (answer.addresses.empty()) {
        return std::move(cached.addresses);
    }
    const std::lock_guard lock{mutex_};
    // A tunnel that came or went during the lookup: the answer is still
    // the service's, and keeping it costs nothing.
    entries_[host] = Entry{.addresses = answer.addresses, .expires = clock_.now() + answer.ttl};
    return std::move(answer.addresses);
}

}  // namespace quorvane
