#pragma once

// The account service's addresses, looked up by the helper itself rather
// than by the system's resolver: glibc's sockets cannot carry the helper's
// mark, and the kill switch admits DNS outside the tunnel only from marked
// sockets. While the tunnel is up every lookup goes to the tunnel's own
// resolvers; outside it, to the system's, and only while no tunnel is up.
// Answers are kept for their time to live, so a reconnection finds the
// service without asking anyone; past it, the last answer still stands in
// for a lookup that fails.

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/async/clock.hpp"

namespace quorvane {

struct NameAnswer {
    std::vector<std::string> addresses;  // numeric, A and AAAA
    std::chrono::seconds ttl{0};         // the shortest of the records'
};

// One lookup of `host` at `servers` (numeric, port 53), every socket marked
// as the helper's own; no addresses when nothing answered in time.
using NameLookup =
    std::function<NameAnswer(const std::string& host, const std::vector<std::string>& servers)>;

// The production lookup, through c-ares (its socket callback sets the
// mark); `limit` bounds each try at each server.
NameAnswer lookUpMarked(const std::string& host, const std::vector<std::string>& servers,
                        std::chrono::milliseconds limit = std::chrono::milliseconds{1500});

struct ServiceNamesOptions {
    // The resolvers behind the gateways, reached through the tunnel.
    std::vector<std::string> tunnelResolvers;
    // The system's resolvers (read at each lookup outside the tunnel).
    std::function<std::vector<std::string>()> systemResolvers;
};

class ServiceNames {
public:
    ServiceNames(
        const Clock& clock, ServiceNamesOptions options,
        NameLookup lookup = [](const std::string& host, const std::vector<std::string>& servers) {
            return lookUpMarked(host, servers);
        });

    // Whether the tunnel is up: lookups then go through it, and only there.
    void setTunnelUp(bool up);
    bool tunnelUp() const;

    struct Known {
        std::vector<std::string> addresses;
        bool fresh = false;  // within its time to live (a numeric host always)
    };
    // What is known of `host` without asking anyone.
    Known known(const std::string& host) const;

    // A fresh answer for `host`, else a lookup where the tunnel's state
    // allows it, else the last answer however old (none: empty). Blocks for
    // the lookup: call it off the loop.
    std::vector<std::string> resolve(const std::string& host);

private:
    struct Entry {
        std::vector<std::string> addresses;
        SystemTime expires;
    };

    const Clock& clock_;
    ServiceNamesOptions options_;
    NameLookup lookup_;
    mutable std::mutex mutex_;
    bool tunnelUp_ = false;
    std::map<std::string, Entry> entries_;
    // One lookup at a time: a second caller for the same name waits for
    // the first one's answer instead of asking again.
    std::mutex lookingUp_;
};

}  // namespace quorvane
