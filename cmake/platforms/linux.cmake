# Linux: the backends in the linux/ folders, with libsystemd (the system
# bus) and libnftables (the firewall). Found here, before the areas, since
# the tests' stand-ins link them too.
pkg_check_modules(SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
pkg_check_modules(NFTABLES REQUIRED IMPORTED_TARGET libnftables)

function(quorvane_platform_backends)
  # Every program: netlink, the own-traffic mark, the peer's user and this
  # process's executable, prctl.
  quorvane_backend_sources(quorvane_system core/system
    linux/netlink.cpp linux/own_mark.cpp linux/process_identity.cpp linux/undumpable.cpp)
  # The system bus, a library of its own so that only the backends that
  # speak to it load libsystemd (the CLI does not).
  add_library(quorvane_system_bus STATIC
    ${PROJECT_SOURCE_DIR}/core/system/linux/system_bus.cpp)
  target_link_libraries(quorvane_system_bus
    PUBLIC quorvane::system PkgConfig::SYSTEMD
    PRIVATE quorvane::flags)

  # The helper: resolved for DNS; the runtime's exit and folder watches
  # (pidfd, inotify, /proc); nftables, routes and addresses (route
  # netlink), other processes (/proc); the peer's identity, the network
  # and sleep watches (route netlink, logind), the diagnostics' probe, the
  # heap; systemd as the service manager.
  quorvane_backend_sources(quorvane_helper_dns helper/dns
    linux/resolved_backend.cpp linux/system_dns.cpp)
  target_link_libraries(quorvane_helper_dns PRIVATE quorvane_system_bus)
  quorvane_backend_sources(quorvane_helper_engine helper/engine linux/process_watch.cpp)
  quorvane_backend_sources(quorvane_helper_firewall helper/firewall
    linux/app_scopes.cpp linux/host_route.cpp linux/local_networks.cpp
    linux/nftables_firewall.cpp linux/process_info.cpp linux/split_routing.cpp
    linux/system_firewall.cpp)
  target_link_libraries(quorvane_helper_firewall PRIVATE PkgConfig::NFTABLES)
  quorvane_backend_sources(quorvane_helper_daemon helper/daemon
    linux/network_watch.cpp linux/peer.cpp linux/process_memory.cpp linux/system_probes.cpp)
  target_link_libraries(quorvane_helper_daemon PRIVATE quorvane_system_bus)
  quorvane_backend_sources(quorvane_helper_entry helper/entry linux/enable_service.cpp)
  target_link_libraries(quorvane_helper_entry PRIVATE quorvane_system_bus)

  # The app: the helper's unit over the system bus, the XDG login item, the
  # tray's hosts (a StatusNotifierWatcher, an X11 tray through xcb).
  if(TARGET quorvane_app)
    pkg_check_modules(XCB REQUIRED IMPORTED_TARGET GLOBAL xcb)
    quorvane_backend_sources(quorvane_app app linux/registration.cpp linux/tray_host.cpp)
    target_link_libraries(quorvane_app PRIVATE quorvane_system_bus PkgConfig::XCB)
  endif()
endfunction()
