# cmake -DCOMPILER=... -DINCLUDES=<dirs> -DOWN=<header> -DFOREIGN=<headers>
#       -DWORK=<dir> -P check_includes.cmake
#
# Compiles `#include "<OWN>"` (must succeed) and `#include "<each FOREIGN>"`
# (must fail because the header is not found) with only INCLUDES on the
# include path.
set(flags -std=c++20 -fsyntax-only)
foreach(dir IN LISTS INCLUDES)
  list(APPEND flags -I${dir})
endforeach()
file(MAKE_DIRECTORY ${WORK})

function(probe header out_result out_errors)
  string(MAKE_C_IDENTIFIER ${header} name)
  set(source ${WORK}/${name}.cpp)
  file(WRITE ${source} "#include \"${header}\"\n")
  execute_process(COMMAND ${COMPILER} ${flags} ${source}
    RESULT_VARIABLE result ERROR_VARIABLE errors OUTPUT_QUIET)
  set(${out_result} ${result} PARENT_SCOPE)
  set(${out_errors} "${errors}" PARENT_SCOPE)
endfunction()

probe(${OWN} result errors)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${OWN} does not compile on its own include path:\n${errors}")
endif()
foreach(header IN LISTS FOREIGN)
  probe(${header} result errors)
  if(result EQUAL 0)
    message(FATAL_ERROR "${header} is reachable from core's include path")
  endif()
  if(NOT errors MATCHES "${header}: No such file or directory")
    message(FATAL_ERROR "${header} failed for another reason than not being found:\n${errors}")
  endif()
  message(STATUS "not reachable, as it should be: ${header}")
endforeach()
