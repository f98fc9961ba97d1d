# Installs the debug information of one program, as the build left it, to
# /usr/lib/debug/.build-id/xx/yyyy.debug, where gdb and debuginfod clients
# look for the build id of the stripped copy that ships.
#   QRV_PROGRAM QRV_OBJCOPY QRV_READELF
execute_process(COMMAND "${QRV_READELF}" --notes "${QRV_PROGRAM}"
  OUTPUT_VARIABLE notes COMMAND_ERROR_IS_FATAL ANY)
if(NOT notes MATCHES "Build ID: ([0-9a-f][0-9a-f])([0-9a-f]+)")
  message(FATAL_ERROR "${QRV_PROGRAM} has no build id (link with --build-id)")
endif()
set(dir "$ENV{DESTDIR}/usr/lib/debug/.build-id/${CMAKE_MATCH_1}")
set(debug_file "${dir}/${CMAKE_MATCH_2}.debug")
file(MAKE_DIRECTORY "${dir}")
message(STATUS "Installing: ${debug_file}")
execute_process(
  COMMAND "${QRV_OBJCOPY}" --only-keep-debug --compress-debug-sections "${QRV_PROGRAM}" "${debug_file}"
  COMMAND_ERROR_IS_FATAL ANY)
file(CHMOD "${debug_file}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
