# The platform backends. Code that must know the operating system lives in
# folders named after the system (linux/) beside the code that uses it,
# behind a header of the folder above. One file per platform,
# cmake/platforms/<QRV_PLATFORM>.cmake, is the one place that picks them:
# it finds the system's own libraries, and its quorvane_platform_backends()
# adds every program's backend files and links those libraries once all
# areas are added. A new system is a new platform file and new folders.
#   linux     the real backends (the default, and what ships);
#   portable  the stubs under portable/ folders, which call nothing of the
#             system and answer "not available": no linux/ file is
#             compiled, so the neutral code is shown to build without them.
set(QRV_PLATFORM "linux" CACHE STRING "Platform backends: a file of cmake/platforms/")
set(QRV_PLATFORM_FILE ${CMAKE_CURRENT_LIST_DIR}/platforms/${QRV_PLATFORM}.cmake)
if(NOT EXISTS ${QRV_PLATFORM_FILE})
  message(FATAL_ERROR "QRV_PLATFORM '${QRV_PLATFORM}' has no file ${QRV_PLATFORM_FILE}")
endif()

# quorvane_backend_sources(<target> <folder> <files...>): the files, relative
# to <folder> of the source tree, compiled into <target>; nothing when the
# build does not have <target> (the app, say, without Qt).
function(quorvane_backend_sources target folder)
  if(NOT TARGET ${target})
    return()
  endif()
  list(TRANSFORM ARGN PREPEND ${PROJECT_SOURCE_DIR}/${folder}/)
  target_sources(${target} PRIVATE ${ARGN})
endfunction()

# quorvane_check_backends(): fails the configure when a build for another
# platform than Linux still compiles a file of a linux/ folder.
function(quorvane_check_backends)
  if(QRV_PLATFORM STREQUAL "linux")
    return()
  endif()
  set(folders ${PROJECT_SOURCE_DIR})
  while(folders)
    list(POP_FRONT folders folder)
    get_property(subfolders DIRECTORY ${folder} PROPERTY SUBDIRECTORIES)
    list(APPEND folders ${subfolders})
    get_property(targets DIRECTORY ${folder} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
      get_target_property(sources ${target} SOURCES)
      if(NOT sources)
        continue()
      endif()
      foreach(source IN LISTS sources)
        if(source MATCHES "(^|/)linux/")
          message(FATAL_ERROR "${target} compiles ${source} in a ${QRV_PLATFORM} build")
        endif()
      endforeach()
    endforeach()
  endwhile()
endfunction()
