# Writes Info.plist with the digests of the files the install ships. Run by
# the build (cmake -P) whenever the helper is rebuilt, so the digests never
# fall behind the binaries.
#   -DTEMPLATE= -DOUTPUT= -DHELPER= -DRUNTIME= -DTEAM= -DVERSION=
file(SHA256 "${HELPER}" QRV_HELPER_SHA256)
file(SHA256 "${RUNTIME}" QRV_RUNTIME_SHA256)
set(QRV_TEAM_IDENTIFIER "${TEAM}")
set(PROJECT_VERSION "${VERSION}")
if(NOT QRV_TEAM_IDENTIFIER MATCHES "^[A-Z0-9][A-Z0-9][A-Z0-9][A-Z0-9][A-Z0-9][A-Z0-9][A-Z0-9][A-Z0-9][A-Z0-9][A-Z0-9]$")
  message(FATAL_ERROR "QRV_TEAM_IDENTIFIER must be ten characters of A-Z and 0-9")
endif()
configure_file("${TEMPLATE}" "${OUTPUT}" @ONLY)
file(CHMOD "${OUTPUT}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
