# The platform backends. Code that must know the operating system lives in
# folders named linux/ beside the code that uses it, behind a header of the
# folder above; `QRV_PLATFORM` picks, for every library, which definitions
# of those headers are linked:
#   linux     the real backends (the default, and what ships);
#   portable  the stubs under portable/ folders, which call nothing of the
#             system and answer "not available": no linux/ file is
#             compiled, so the neutral code is shown to build without them.
set(QRV_PLATFORM "linux" CACHE STRING "Platform backends: linux, or portable (stubs only)")
set_property(CACHE QRV_PLATFORM PROPERTY STRINGS linux portable)
if(NOT QRV_PLATFORM MATCHES "^(linux|portable)$")
  message(FATAL_ERROR "QRV_PLATFORM must be linux or portable, not '${QRV_PLATFORM}'")
endif()

# quorvane_backends(<target> LINUX <files...> [LINUX_LIBS <libs...>]
#                   PORTABLE <files...>): the one place a library's backends
# are chosen. LINUX_LIBS are linked (privately) with the Linux files only.
function(quorvane_backends target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "LINUX;LINUX_LIBS;PORTABLE")
  if(QRV_PLATFORM STREQUAL "linux")
    target_sources(${target} PRIVATE ${arg_LINUX})
    if(arg_LINUX_LIBS)
      target_link_libraries(${target} PRIVATE ${arg_LINUX_LIBS})
    endif()
  else()
    target_sources(${target} PRIVATE ${arg_PORTABLE})
  endif()
endfunction()

# quorvane_check_backends(): in a portable build, fails the configure when
# any target still compiles a file of a linux/ folder (an area that listed
# one outside quorvane_backends).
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
