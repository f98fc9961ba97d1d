# Read by cpack itself: what depends on the version the packages are built
# as (the same version of each other, always).
set(_qrv_version "${CPACK_DEBIAN_PACKAGE_VERSION}")
if(CPACK_DEBIAN_PACKAGE_RELEASE)
  string(APPEND _qrv_version "-${CPACK_DEBIAN_PACKAGE_RELEASE}")
endif()
set(CPACK_DEBIAN_APP_PACKAGE_DEPENDS "quorvane-daemon (= ${_qrv_version}), ${CPACK_QRV_APP_DEPENDS}")
set(CPACK_DEBIAN_DAEMON-DEBUG_PACKAGE_DEPENDS "quorvane-daemon (= ${_qrv_version})")
set(CPACK_DEBIAN_APP-DEBUG_PACKAGE_DEPENDS "quorvane (= ${_qrv_version})")
