# Read by cpack itself: what depends on the version the package is built as.
set(CPACK_DEBIAN_DEBUG_PACKAGE_DEPENDS "quorvane (= ${CPACK_DEBIAN_PACKAGE_VERSION})")
