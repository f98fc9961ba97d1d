#include "helper/dns/system_dns.hpp"

#include "helper/dns/resolv_conf_backend.hpp"

namespace quorvane::helper {

std::vector<std::unique_ptr<DNSBackend>> systemDNSBackends(const DNSLocations& locations) {
    std::vector<std::unique_ptr<DNSBackend>> backends;
    backends.push_back(std::make_unique<ResolvConfBackend>(locations.resolvConf));
    return backends;
}

}  // namespace quorvane::helper
