#pragma once

// The kernel's route netlink notices, as the helper's watches read them:
// a socket joined to some multicast groups, drained in one go whenever it
// is readable.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

namespace quorvane {

// A route netlink socket joined to `groups` (RTMGRP_*), non-blocking and
// close-on-exec; -1 (errno set) when the kernel refuses it.
int openRouteNetlink(std::uint32_t groups);

// Reads every datagram waiting on the non-blocking netlink socket `fd`
// into `buffer`: `received` with each one's length, `lost` whenever the
// kernel dropped notices for want of room (ENOBUFS). Returns once nothing
// is left to read.
void drainNetlink(int fd, std::span<char> buffer, const std::function<void(std::size_t)>& received,
                  const std::function<void()>& lost);

}  // namespace quorvane
