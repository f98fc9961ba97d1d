#pragma once

// Deployment settings: where the account service, the website and the
// gateways live. Compiled-in defaults; a root-owned
// "/etc/quorvane/quorvane.conf" may override them (the caller checks the
// file's ownership before handing its text to parse).

#include <optional>
#include <string>
#include <string_view>

namespace quorvane {

struct Settings {
    // Account service base URL: HTTPS, path "/api". Requests append their path.
    std::string api = "https://api.quorvane.com/api";
    // Website origin (scheme and host, no path).
    std::string website = "https://quorvane.com";
    // Gateways are "<label>.vpn.<gatewayDomain>".
    std::string gatewayDomain = "quorvane.com";
    // PEM file of a CA the transport trusts instead of the system store.
    std::optional<std::string> caFile;
    // "journal = on": the helper writes state changes and errors (redacted,
    // as its event ring keeps them) to standard error, which systemd puts in
    // the journal. Off by default: the helper leaves no trace there.
    bool journal = false;
    // The cgroup v2 hierarchy split tunnelling finds the apps' scopes in
    // (below it, "user.slice/user-<uid>.slice/user@<uid>.service"); empty:
    // the system's own.
    std::string cgroupRoot{};

    // The defaults overridden by `text`: lines "key = value" with the keys
    // "api", "website", "gateway-domain", "ca-file", "journal" ("on" or
    // "off"), "cgroup-root"; blank lines and lines
    // starting with '#' are skipped. An unknown key, a repeated key, a
    // malformed line or an invalid value throws a ClientError naming the line.
    static Settings parse(std::string_view text);

    bool operator==(const Settings&) const = default;
};

}  // namespace quorvane
