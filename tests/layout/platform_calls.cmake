# cmake -DROOT=<tree> -DAREAS=<folders> [-DEXPECT=<file:what;...>]
#       -P platform_calls.cmake
#
# The platform's calls stay in linux/ folders: no C++ file of AREAS (under
# ROOT) outside a folder named linux/ includes a Linux-only header, uses a
# Linux-only call or option, reads /proc or /sys by path, or includes a
# header of a linux/ folder. Without EXPECT every finding fails the test;
# with it (for the checker's own test) the findings must be exactly those.
#
# The list, and why each entry is Linux's alone:
#   <linux/...>            the kernel's own interface headers (netlink,
#                          ethtool, magic numbers, ...)
#   <sys/inotify.h> <sys/epoll.h> <sys/signalfd.h> <sys/timerfd.h>
#   <sys/eventfd.h> <sys/fanotify.h>
#                          Linux's own event interfaces; another system
#                          has kqueue or its own
#   <sys/pidfd.h>          process descriptors
#   <sys/prctl.h>          prctl(2)
#   <sys/sysmacros.h>      glibc's device-number macros
#   <sys/vfs.h> <sys/statfs.h>
#                          statfs with Linux's file-system magic numbers
#   <sys/capability.h>     Linux capabilities
#   <malloc.h>             glibc's allocator tuning (mallopt)
#   <netpacket/packet.h>   AF_PACKET sockets
#   <systemd/...>          libsystemd: sd-bus, the journal
#   <nftables/...> <libnftnl/...> <libmnl/...>
#                          netfilter
#   SO_PEERCRED SO_PEERPIDFD SO_PASSCRED SCM_CREDENTIALS ucred
#                          Linux's peer credentials (others have
#                          getpeereid, LOCAL_PEERCRED, SCM_CREDS)
#   SO_MARK                the firewall mark of a socket
#   SYS_pidfd_* pidfd_open pidfd_send_signal
#                          process descriptors by system call
#   inotify_* epoll_*      the event interfaces by call
#   mallopt M_ARENA_MAX    glibc's allocator
#   AF_NETLINK NETLINK_* RTMGRP_* PR_SET_* CLOCK_BOOTTIME MSG_CMSG_CLOEXEC
#                          netlink, prctl, the boot clock, recvmsg's flag
#   sd_bus_*               libsystemd's bus
#   "/proc..." "/sys/..." "/run/systemd..."
#                          the kernel's and systemd's files by path
# Not listed, as other systems have them too (POSIX.1-2024, the BSDs):
# SOCK_CLOEXEC, SOCK_NONBLOCK, accept4, pipe2, MSG_NOSIGNAL, O_CLOEXEC,
# posix_spawn_file_actions_addclosefrom_np, if_nameindex, getifaddrs.
# Comments are not read: a comment may name what the backend does.

set(headers
  "linux/[^>]+"
  "sys/inotify\\.h" "sys/epoll\\.h" "sys/signalfd\\.h" "sys/timerfd\\.h" "sys/eventfd\\.h"
  "sys/fanotify\\.h" "sys/pidfd\\.h" "sys/prctl\\.h" "sys/sysmacros\\.h" "sys/vfs\\.h"
  "sys/statfs\\.h" "sys/capability\\.h" "malloc\\.h" "netpacket/packet\\.h"
  "systemd/[^>]+" "nftables/[^>]+" "libnftnl/[^>]+" "libmnl/[^>]+")
set(tokens
  SO_PEERCRED SO_PEERPIDFD SO_PASSCRED SCM_CREDENTIALS ucred SO_MARK
  "SYS_pidfd_[a-z_]+" pidfd_open pidfd_send_signal "inotify_[a-z_0-9]+" "epoll_[a-z_0-9]+"
  mallopt M_ARENA_MAX AF_NETLINK "NETLINK_[A-Z_]+" "RTMGRP_[A-Z_0-9]+" "PR_SET_[A-Z_]+"
  CLOCK_BOOTTIME MSG_CMSG_CLOEXEC "sd_bus_[a-z_]+")
list(JOIN headers "|" header_pattern)
set(header_pattern "^[ \t]*#[ \t]*include[ \t]*<(${header_pattern})>")
list(JOIN tokens "|" token_pattern)
set(token_pattern "(^|[^A-Za-z0-9_])(${token_pattern})([^A-Za-z0-9_]|$)")
set(path_pattern "\"/(proc|sys|run/systemd)(/|\")")
set(own_pattern "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*/)?linux/[^\"]+\"")

set(found)
foreach(area IN LISTS AREAS)
  file(GLOB_RECURSE files RELATIVE ${ROOT} ${ROOT}/${area}/*.cpp ${ROOT}/${area}/*.hpp
    ${ROOT}/${area}/*.h ${ROOT}/${area}/*.cc)
  foreach(file IN LISTS files)
    if(file MATCHES "(^|/)linux/")
      continue()
    endif()
    # One list entry per line: the characters CMake's lists treat
    # specially are put aside first.
    file(READ ${ROOT}/${file} content)
    string(REPLACE "\\" "<bs>" content "${content}")
    string(REPLACE ";" "<sc>" content "${content}")
    string(REPLACE "[" "<lb>" content "${content}")
    string(REPLACE "]" "<rb>" content "${content}")
    string(REPLACE "\n" ";" lines "${content}")
    set(number 0)
    set(in_comment FALSE)
    foreach(line IN LISTS lines)
      math(EXPR number "${number} + 1")
      # Block comments, then line comments, are dropped.
      if(in_comment)
        if(NOT line MATCHES "\\*/")
          continue()
        endif()
        string(REGEX REPLACE "^.*\\*/" "" line "${line}")
        set(in_comment FALSE)
      endif()
      string(REGEX REPLACE "/\\*.*\\*/" "" line "${line}")
      if(line MATCHES "/\\*")
        string(REGEX REPLACE "/\\*.*$" "" line "${line}")
        set(in_comment TRUE)
      endif()
      string(REGEX REPLACE "//.*$" "" code "${line}")
      if(line MATCHES "${header_pattern}")
        list(APPEND found "${file}:${number}: includes <${CMAKE_MATCH_1}>")
      elseif(line MATCHES "${own_pattern}")
        list(APPEND found "${file}:${number}: includes a linux/ header")
      elseif(code MATCHES "${token_pattern}")
        list(APPEND found "${file}:${number}: uses ${CMAKE_MATCH_2}")
      elseif(code MATCHES "${path_pattern}")
        list(APPEND found "${file}:${number}: names /${CMAKE_MATCH_1} by path")
      endif()
    endforeach()
  endforeach()
endforeach()

if(DEFINED EXPECT)
  if(NOT found STREQUAL EXPECT)
    list(JOIN found "\n  " got)
    list(JOIN EXPECT "\n  " wanted)
    message(FATAL_ERROR "the checker found\n  ${got}\nwhere it should find\n  ${wanted}")
  endif()
elseif(found)
  list(JOIN found "\n  " text)
  message(FATAL_ERROR "platform calls outside a linux/ folder (move them behind a seam):\n  ${text}")
endif()
