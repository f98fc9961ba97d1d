#pragma once

// Turns a connection grant into the OpenVPN client configuration the engine
// hands to the runtime. The server's profile is never used as such: only
// its certificate authority and tls-crypt key are taken out of it, both are
// verified, and every other line comes from a fixed list. A grant that fails
// a check is refused with a ClientError carrying a short sentence.

#include <cstddef>
#include <string>
#include <string_view>

#include "core/async/clock.hpp"
#include "core/records/account.hpp"
#include "core/records/settings.hpp"

namespace quorvane::ProfileBuilder {

// The failure sentences, one per cause.
inline constexpr std::string_view invalidGateway = "Invalid VPN gateway configuration.";
inline constexpr std::string_view missingSettings = "VPN encryption settings are missing.";
inline constexpr std::string_view invalidCertificate = "VPN certificate is invalid.";
inline constexpr std::string_view invalidOrExpired =
    "VPN encryption settings are invalid or expired.";

// A server profile must be shorter than this (in UTF-8 bytes); the bound is
// applied before any search in it.
inline constexpr std::size_t maximumProfileBytes = 64'000;

// The profile text for `grant`, whose gateway must be
// "<label>.vpn.<settings.gatewayDomain>". The certificate authority must be
// valid at `now` as its own only trust anchor. Throws ClientError with one of
// the sentences above; has no side effects.
std::string build(const VPNConnection& grant, const Settings& settings, SystemTime now);

// As above, at the current system time.
std::string build(const VPNConnection& grant, const Settings& settings);

// A dotted quad of decimal numbers 0 to 255 without leading zeros, nothing
// else ("10.0.0.1", "0.0.0.0"; not "10.0.0.01", "1.2.3", " 1.2.3.4").
bool validIPv4(std::string_view text);

// The content between the first "<tag>" and the first "</tag>" after it,
// with CR LF turned into LF and white space trimmed at both ends. Throws
// ClientError(missingSettings) when there is no such pair.
std::string block(std::string_view tag, std::string_view text);

}  // namespace quorvane::ProfileBuilder
