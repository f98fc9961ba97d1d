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
// In include mode only unmarked traffic goes outside: the helper's own and
// the tunnel process's (their own mark) keep to the main table as before.

#include <optional>

#include "helper/firewall/firewall.hpp"

namespace quorvane::helper {

// The main table's IPv4 default route as the kernel lists it; none without
// one.
std::optional<OutsideRoute> physicalDefaultRoute();

// Puts the rules and the table for `split` in place of any earlier ones.
// Throws FirewallError.
void routeSplit(const SplitPolicy& split);

// Removes the rules and empties the table; nothing there is not an error.
// True when none is left.
bool unrouteSplit();

}  // namespace quorvane::helper
