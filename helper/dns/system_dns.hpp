#pragma once

// The DNS backends this system offers, picked by the build (linux/ or the
// portable stubs).

#include <memory>
#include <vector>

#include "helper/dns/dns_backend.hpp"
#include "helper/dns/vpn_dns.hpp"

namespace quorvane::helper {

// In order of preference; the resolver file (`locations.resolvConf`) is
// always the last, used when nothing better is available.
std::vector<std::unique_ptr<DNSBackend>> systemDNSBackends(const DNSLocations& locations);

}  // namespace quorvane::helper
