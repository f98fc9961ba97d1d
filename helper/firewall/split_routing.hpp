#pragma once

// The policy routing of split tunnelling, keyed by the mark the rules give
// (splitTrafficMark). The tunnel's own routes ("redirect-gateway def1":
// 0/1 and 128/1 through the tunnel) are in the main table beside the
// physical default route, so what goes outside looks up the main table
// without its /0 and /1 routes first (the local network, the gateway's host
// route, pushed routes), then a table of the helper's holding only the
// physical default route:
//
//   exclude: fwmark 0x5157   lookup main suppress_prefixlength 1 / lookup 20823
//   include: fwmark 0        lookup main suppress_prefixlength 1 / lookup 20823
//
// for IPv4 and IPv6 alike, so an app's IPv6 takes the same way as its
// IPv4. Without a physical default route of a family the table holds an
// unreachable one: what goes outside then fails at once instead of falling
// through to the tunnel's routes.
//
// In include mode only unmarked traffic goes outside: the helper's own and
// the tunnel process's (their own mark) keep to the main table as before.

#include <optional>

#include "helper/firewall/firewall.hpp"

namespace quorvane::helper {

// The main table's IPv4 (IPv6) default route as the kernel lists it; none
// without one. The tunnel's own routes are never default routes
// ("redirect-gateway def1" and its IPv6 form split the space in halves).
std::optional<OutsideRoute> physicalDefaultRoute();
std::optional<OutsideRoute> physicalDefaultRoute6();

// Puts the rules and the table for `split` in place of any earlier ones.
// Throws FirewallError.
void routeSplit(const SplitPolicy& split);

// Removes the rules and empties the table; nothing there is not an error.
// True when none is left.
bool unrouteSplit();

// The replies of what the mark re-routed pass a strict reverse-path filter
// (rp_filter=1) only when its check looks the source up with their mark:
// net.ipv4.conf.all.src_valid_mark of the helper's network namespace,
// which counts for every interface. Its value (0 or 1), none when it cannot
// be read; and setting it, true when done.
std::optional<int> srcValidMark();
bool setSrcValidMark(int value);

}  // namespace quorvane::helper
