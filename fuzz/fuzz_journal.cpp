// Feeds arbitrary bytes to the system-change journal's decoder. It must
// never crash; what it accepts must survive its own encoding unchanged, and
// every address it accepts must be one that can go into a rule.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "helper/firewall/linux/nftables_firewall.hpp"
#include "helper/firewall/system_journal.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quorvane::helper;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    JournalEntries entries;
    try {
        entries = decodeJournal(bytes);
    } catch (const JournalError&) {
        return 0;
    }
    if (decodeJournal(encodeJournal(entries)) != entries) {
        std::abort();
    }
    if (entries.firewall) {
        // Throws only for an address that is not one: the decoder let it in.
        try {
            (void)NftablesFirewall::rulesetText(*entries.firewall);
        } catch (const FirewallError&) {
            std::abort();
        }
    }
    return 0;
}
