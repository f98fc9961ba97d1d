#pragma once

// The tunnel's DNS: installed by the up script, removed by the down script,
// by the engine when a tunnel stops and by the daemon's start-up.
//
// The persistent record (dns.json in the storage root) is the key: install
// writes what it is about to change before changing it, a second install
// keeps what the first one saved, and remove undoes what the record holds
// and deletes it. A change outlives a crash or a reboot, and so does the
// record that undoes it.

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "helper/dns/dns_backend.hpp"

namespace quorvane::helper {

// Carries one of the three sentences below in what().
class DNSError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

inline constexpr std::string_view dnsAccessFailed = "Could not access VPN DNS settings.";
inline constexpr std::string_view dnsInterfaceInvalid = "The VPN interface is invalid.";
inline constexpr std::string_view dnsEnableFailed = "Could not enable VPN DNS.";

struct DNSLocations {
    std::filesystem::path record;      // "/var/lib/quorvane/dns.json"
    std::filesystem::path resolvConf;  // "/etc/resolv.conf"
    std::string busAddress;            // empty: the system bus
};

class VPNDNS {
public:
    // The production pair: resolved when it runs, else the resolver file.
    explicit VPNDNS(const DNSLocations& locations);

    // `backends` in order of preference; an install uses the first one that
    // is available, the last one when none is.
    VPNDNS(std::filesystem::path record, std::vector<std::unique_ptr<DNSBackend>> backends);

    // `up` true installs for the interface named by the environment
    // variable `dev` (the only variable read: DNS options a gateway pushes
    // are not used); `up` false removes. Throws DNSError.
    void update(bool up);

    // Points DNS at the tunnel resolvers through `dev`. `tunnelPid` is the
    // tunnel process the change belongs to (the up script's parent), kept
    // in the record so that only its own down script undoes it. Throws
    // DNSError.
    void install(std::optional<std::string_view> dev, std::optional<pid_t> tunnelPid = {});

    // The down script's removal: undoes the record only when it belongs to
    // the tunnel on `dev` run by `tunnelPid`. A tunnel that outlived its
    // helper must not take down the DNS of the one that replaced it. Throws
    // DNSError (access) like remove().
    bool removeOwn(std::optional<std::string_view> dev, pid_t tunnelPid);

    // Undoes what the record holds and deletes it; no record is not an
    // error. Throws DNSError (access) when not root or the record cannot be
    // read; returns false when undoing failed (the record then stays, so a
    // later removal can try again).
    bool remove();

    // Whether `dev` names a tunnel interface: "tun" and 1 to 4 digits.
    static bool validInterface(std::string_view dev);

private:
    DNSBackend* backendNamed(const std::string& kind) const;
    DNSBackend& chooseBackend() const;
    std::optional<nlohmann::json> readRecord() const;
    void writeRecord(const nlohmann::json& record) const;
    bool undo(const nlohmann::json& record) const;

    std::filesystem::path record_;
    std::vector<std::unique_ptr<DNSBackend>> backends_;
};

}  // namespace quorvane::helper
