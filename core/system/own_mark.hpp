#pragma once

// The firewall mark of the helper's own traffic outside the tunnel: its
// lookups of the account service and its requests to it, its diagnostics'
// probes, and its tunnel process's packets to the gateway. The kill switch
// admits those by this mark and by nothing else (no uid: every root process
// shares one). Setting a mark takes CAP_NET_ADMIN, so no program of the
// user's can forge it.

#include <cstdint>

namespace quorvane {

inline constexpr std::uint32_t ownTrafficMark = 0x5156;

// Marks socket `fd` as the helper's own (linux/: SO_MARK); false (errno
// set) when the process may not (not root, no CAP_NET_ADMIN), whose packets
// the block then drops.
bool markAsOwn(int fd);

}  // namespace quorvane
