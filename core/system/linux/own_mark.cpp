/*
 * Sets SO_MARK on the socket, so packets sent through it carry ownTrafficMark.
 */
#include "core/system/own_mark.hpp"

#include <sys/socket.h>

namespace quorvane {

bool markAsOwn(int fd) {
    const std::uint32_t mark = ownTrafficMark;
    return ::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) == 0;
}

}  // namespace quorvane
