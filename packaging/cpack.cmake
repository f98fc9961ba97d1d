# The Debian package, by CPack's DEB generator (scripts/package): quorvane
# and quorvane-dbgsym. The install step writes Info.plist from the installed,
# stripped programs, and the debug information is its own install component,
# so the package ships exactly the bytes whose digests Info.plist holds.

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quorvane)
set(CPACK_PACKAGE_VENDOR Quorvane)
set(CPACK_PACKAGE_CONTACT "Quorvane <support@quorvane.com>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "VPN client for the Quorvane service")
set(CPACK_PACKAGE_DESCRIPTION "Quorvane connects this computer to the Quorvane VPN service.
A root helper daemon runs OpenVPN to the chosen location, points DNS
through the tunnel and keeps the connection up; the desktop app, with its
tray icon, and quorvanectl control it.")
set(CPACK_PACKAGE_FILE_NAME quorvane)
# Absolute install destinations (/opt, /lib, /usr) land in the package's
# root, never in the build machine's.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL quorvane debug)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://www.quorvane.com/")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_QUORVANE_PACKAGE_NAME quorvane)
set(CPACK_DEBIAN_QUORVANE_PACKAGE_SECTION net)
set(CPACK_DEBIAN_QUORVANE_PACKAGE_SHLIBDEPS ON)
# What dpkg-shlibdeps cannot see: the programs run (OpenVPN, pkexec), the
# QML modules the app imports, the typeface it draws in and the flags it
# shows, the maintainer
# scripts' helpers (nft lifts the kill switch's table at removal).
set(CPACK_DEBIAN_QUORVANE_PACKAGE_DEPENDS
  "openvpn (>= 2.6), iproute2, nftables, pkexec, init-system-helpers (>= 1.54~)")
if(TARGET quorvane)
  string(APPEND CPACK_DEBIAN_QUORVANE_PACKAGE_DEPENDS
    ", qml6-module-qtqml, qml6-module-qtqml-workerscript, qml6-module-qtquick"
    ", qml6-module-qtquick-controls, qml6-module-qtquick-layouts, qml6-module-qtquick-shapes"
    ", qml6-module-qtquick-templates, qml6-module-qtquick-window, qt6-qpa-plugins"
    ", fonts-noto-core, fonts-noto-cjk, iso-flags-svg")
endif()
set(CPACK_DEBIAN_QUORVANE_PACKAGE_RECOMMENDS "systemd-resolved | resolvconf")
set(CPACK_DEBIAN_QUORVANE_PACKAGE_CONTROL_EXTRA
  ${CMAKE_CURRENT_SOURCE_DIR}/debian/postinst
  ${CMAKE_CURRENT_SOURCE_DIR}/debian/prerm
  ${CMAKE_CURRENT_SOURCE_DIR}/debian/postrm
  ${CMAKE_CURRENT_SOURCE_DIR}/debian/triggers)

set(CPACK_DEBIAN_DEBUG_PACKAGE_NAME quorvane-dbgsym)
set(CPACK_DEBIAN_DEBUG_PACKAGE_SECTION debug)
set(CPACK_DEBIAN_DEBUG_PACKAGE_SHLIBDEPS OFF)
set(CPACK_COMPONENT_DEBUG_DESCRIPTION "debug symbols for quorvane
The debug information of the helper, the app and quorvanectl, found by
gdb and debuginfod clients through the programs' build ids.")
set(CPACK_COMPONENT_QUORVANE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
# Set when cpack runs, so a rebuilt package (another version) still names
# its own version.
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_SOURCE_DIR}/cpack_project.cmake)

include(CPack)
