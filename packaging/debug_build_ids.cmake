# Run by cpack after it built the packages: gives each debug package
# (*-dbgsym_*.deb) the Build-Ids field Debian's debug packages carry, the
# build ids of the .debug files it holds, so that tools find the package
# from a crash's build id.
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  get_filename_component(name "${deb}" NAME)
  if(NOT name MATCHES "-dbgsym_")
    continue()
  endif()
  set(tree "${deb}.tree")
  file(REMOVE_RECURSE "${tree}")
  execute_process(COMMAND dpkg-deb -R "${deb}" "${tree}" COMMAND_ERROR_IS_FATAL ANY)
  file(GLOB_RECURSE debug_files RELATIVE "${tree}/usr/lib/debug/.build-id"
    "${tree}/usr/lib/debug/.build-id/*.debug")
  set(ids)
  foreach(file IN LISTS debug_files)
    string(REGEX REPLACE "^([0-9a-f][0-9a-f])/([0-9a-f]+)\\.debug$" "\\1\\2" id "${file}")
    list(APPEND ids "${id}")
  endforeach()
  list(SORT ids)
  list(JOIN ids " " ids)
  if(ids STREQUAL "")
    message(FATAL_ERROR "${name} holds no debug information")
  endif()
  file(READ "${tree}/DEBIAN/control" control)
  string(REGEX REPLACE "\nDescription:" "\nAuto-Built-Package: debug-symbols\nBuild-Ids: ${ids}\nDescription:"
    control "${control}")
  file(WRITE "${tree}/DEBIAN/control" "${control}")
  set(compression "${CPACK_DEBIAN_COMPRESSION_TYPE}")
  if(compression STREQUAL "")
    set(compression gzip)
  endif()
  execute_process(COMMAND dpkg-deb --root-owner-group -Z${compression} -b "${tree}" "${deb}"
    OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE "${tree}")
endforeach()
