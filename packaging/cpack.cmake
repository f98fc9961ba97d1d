# The Debian packages, by CPack's DEB generator (scripts/package), one per
# install component: quorvane-daemon (everything a headless machine needs),
# quorvane (the desktop app), and their -dbgsym packages. The install step
# writes Info.plist from the installed, stripped programs, and the debug
# information is its own install component, so the package ships exactly
# the bytes whose digests Info.plist holds.

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quorvane)
set(CPACK_PACKAGE_VENDOR Quorvane)
set(CPACK_PACKAGE_CONTACT "Quorvane <support@quorvane.com>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# No package-wide summary: CPack would put it before every package's own
# description, the debug packages' included. Each description's first line
# is its package's synopsis.
set(CPACK_PACKAGE_FILE_NAME quorvane)
# Absolute install destinations (/opt, /lib, /usr) land in the package's
# root, never in the build machine's.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL daemon daemon-debug)
if(TARGET quorvane)
  list(APPEND CPACK_COMPONENTS_ALL app app-debug)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE ${QRV_PACKAGE_REVISION})
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://www.quorvane.com/")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# 0.1.1 was one package, quorvane, holding everything: its files move to
# quorvane-daemon (Replaces), and the two never stand together (Breaks).
set(CPACK_QRV_SPLIT_VERSION "0.1.1-2~")

set(CPACK_DEBIAN_DAEMON_PACKAGE_NAME quorvane-daemon)
set(CPACK_DEBIAN_DAEMON_PACKAGE_SECTION net)
set(CPACK_DEBIAN_DAEMON_PACKAGE_SHLIBDEPS ON)
# What dpkg-shlibdeps cannot see: the programs the helper runs (OpenVPN, ip,
# nft; nft also lifts the kill switch's table at removal) and the
# maintainer scripts' helpers. Nothing of Qt: it installs on a server.
set(CPACK_DEBIAN_DAEMON_PACKAGE_DEPENDS
  "openvpn (>= 2.6), iproute2, nftables, init-system-helpers (>= 1.54~)")
# The helper writes /etc/resolv.conf itself where neither runs; installing
# one would change the whole system's DNS.
set(CPACK_DEBIAN_DAEMON_PACKAGE_SUGGESTS "systemd-resolved | resolvconf")
set(CPACK_DEBIAN_DAEMON_PACKAGE_REPLACES "quorvane (<< ${CPACK_QRV_SPLIT_VERSION})")
set(CPACK_DEBIAN_DAEMON_PACKAGE_BREAKS "quorvane (<< ${CPACK_QRV_SPLIT_VERSION})")
set(CPACK_DEBIAN_DAEMON_PACKAGE_CONTROL_EXTRA
  ${CMAKE_CURRENT_SOURCE_DIR}/debian/postinst
  ${CMAKE_CURRENT_SOURCE_DIR}/debian/prerm
  ${CMAKE_CURRENT_SOURCE_DIR}/debian/postrm
  ${CMAKE_CURRENT_SOURCE_DIR}/debian/triggers)
set(CPACK_DEBIAN_DAEMON_DESCRIPTION "VPN client for the Quorvane service: helper and command line
Quorvane connects this computer to the Quorvane VPN service. This package
holds its root helper daemon, which runs OpenVPN to the chosen location,
points DNS through the tunnel and keeps the connection up, and quorvanectl,
which controls it from the terminal. It needs no desktop: install quorvane
for the desktop app.")

set(CPACK_DEBIAN_APP_PACKAGE_NAME quorvane)
set(CPACK_DEBIAN_APP_PACKAGE_SECTION net)
set(CPACK_DEBIAN_APP_PACKAGE_SHLIBDEPS ON)
# What dpkg-shlibdeps cannot see: the helper of the same build, pkexec (the
# app's way to enable the helper) and the QML modules the app imports. The
# daemon's Depends, which names the version, is added when cpack runs.
set(CPACK_QRV_APP_DEPENDS
  "pkexec, qml6-module-qtqml, qml6-module-qtqml-workerscript, qml6-module-qtquick"
  ", qml6-module-qtquick-controls, qml6-module-qtquick-layouts, qml6-module-qtquick-shapes"
  ", qml6-module-qtquick-templates, qml6-module-qtquick-window, qt6-qpa-plugins"
  # The typeface every text is drawn in and the flags of the locations.
  ", fonts-noto-core, fonts-noto-cjk, iso-flags-svg")
string(JOIN "" CPACK_QRV_APP_DEPENDS ${CPACK_QRV_APP_DEPENDS})
set(CPACK_DEBIAN_APP_DESCRIPTION "VPN client for the Quorvane service: desktop app
Quorvane connects this computer to the Quorvane VPN service. This package
holds the desktop app, with its tray icon: sign in, pick a location and
connect. The helper it controls is quorvane-daemon.")

set(CPACK_DEBIAN_DAEMON-DEBUG_PACKAGE_NAME quorvane-daemon-dbgsym)
set(CPACK_DEBIAN_APP-DEBUG_PACKAGE_NAME quorvane-dbgsym)
foreach(component DAEMON-DEBUG APP-DEBUG)
  set(CPACK_DEBIAN_${component}_PACKAGE_SECTION debug)
  set(CPACK_DEBIAN_${component}_PACKAGE_SHLIBDEPS OFF)
endforeach()
# quorvane-dbgsym of 0.1.1 held the helper's debug information too.
set(CPACK_DEBIAN_DAEMON-DEBUG_PACKAGE_REPLACES "quorvane-dbgsym (<< ${CPACK_QRV_SPLIT_VERSION})")
set(CPACK_DEBIAN_DAEMON-DEBUG_PACKAGE_BREAKS "quorvane-dbgsym (<< ${CPACK_QRV_SPLIT_VERSION})")
set(CPACK_DEBIAN_DAEMON-DEBUG_DESCRIPTION "debug symbols for quorvane-daemon
The debug information of the helper and quorvanectl, found by gdb and
debuginfod clients through the programs' build ids.")
set(CPACK_DEBIAN_APP-DEBUG_DESCRIPTION "debug symbols for quorvane
The debug information of the desktop app, found by gdb and debuginfod
clients through the program's build id.")
# The debug packages' Build-Ids field, which CPack writes only for debug
# packages of its own making (it strips after installing, which Info.plist's
# digests rule out).
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_SOURCE_DIR}/debug_build_ids.cmake)
# Set when cpack runs, so a rebuilt package (another version) still names
# its own version.
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_SOURCE_DIR}/cpack_project.cmake)

include(CPack)
