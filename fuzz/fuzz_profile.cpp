// Feeds arbitrary server profile text to the profile builder. It may refuse
// (ClientError); it must never crash, and whatever it builds must be the
// fixed directives around two blocks, ending in one line feed.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/profile/profile_builder.hpp"
#include "core/records/errors.hpp"

namespace {

using namespace quorvane;

// 2030-01-01, inside the validity of the seed profile's certificate.
const SystemTime fixedNow = std::chrono::system_clock::from_time_t(1'893'456'000);

VPNConnection grant(std::string profile) {
    Node node;
    node.id = "de-fra-1";
    node.hostname = "de-fra-1.vpn.quorvane.com";
    node.port = 1194;
    node.protocol = "udp";
    node.address = "198.51.100.20";
    VPNConnection g;
    g.state = "ready";
    g.node = node;
    g.profile = std::move(profile);
    return g;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    Settings settings;
    settings.gatewayDomain = "quorvane.com";
    (void)ProfileBuilder::validIPv4(text);
    try {
        const std::string profile = ProfileBuilder::build(grant(text), settings, fixedNow);
        // The blocks are copied as extracted, so a lone carriage return inside
        // a certificate line (white space to the Base64 check) may pass
        // through; the builder's own lines never carry one.
        if (!profile.starts_with("client\ndev tun\n") || !profile.ends_with("\n</tls-crypt>\n")) {
            std::abort();
        }
    } catch (const ClientError&) {
    }
    return 0;
}
