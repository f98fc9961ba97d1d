# No system: every seam's stub from the portable/ folders, each answering
# "not available" (no peer admitted, no watch opened, no firewall loaded).
# Nothing of a linux/ folder is compiled (quorvane_check_backends).

function(quorvane_platform_backends)
  quorvane_backend_sources(quorvane_system core/system
    portable/own_mark.cpp portable/process_identity.cpp portable/undumpable.cpp)
  quorvane_backend_sources(quorvane_helper_dns helper/dns portable/system_dns.cpp)
  quorvane_backend_sources(quorvane_helper_engine helper/engine portable/process_watch.cpp)
  quorvane_backend_sources(quorvane_helper_firewall helper/firewall
    portable/backends.cpp portable/process_info.cpp)
  quorvane_backend_sources(quorvane_helper_daemon helper/daemon portable/backends.cpp)
  quorvane_backend_sources(quorvane_helper_entry helper/entry portable/enable_service.cpp)
  quorvane_backend_sources(quorvane_app app portable/registration.cpp portable/tray_host.cpp)
endfunction()
