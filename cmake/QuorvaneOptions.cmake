# Compiler flags shared by every target of the project.

add_library(quorvane_flags INTERFACE)
add_library(quorvane::flags ALIAS quorvane_flags)

target_compile_options(quorvane_flags INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast
  -Wcast-align -Wunused -Woverloaded-virtual -Wconversion -Wsign-conversion
  -Wdouble-promotion -Wformat=2 -Wimplicit-fallthrough)

if(QRV_WERROR)
  target_compile_options(quorvane_flags INTERFACE -Werror)
endif()

# GCC 12's optimiser reports optionals of strings built inside lambdas and
# coroutines as "maybe uninitialized" where every path sets them, and Asio's
# coroutine frames, which have their own operator new and delete, as
# mismatched; debug builds, which have no such false alarms, keep both
# warnings.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  target_compile_options(quorvane_flags INTERFACE
    $<$<NOT:$<CONFIG:Debug>>:-Wno-maybe-uninitialized -Wno-mismatched-new-delete>)
endif()

if(QRV_SANITIZE OR QRV_FUZZ)
  set(_qrv_san -fsanitize=address,undefined -fno-omit-frame-pointer
               -fno-sanitize-recover=undefined)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # Clang's function sanitizer trips over Asio's type-erased handlers.
    list(APPEND _qrv_san -fno-sanitize=function)
  endif()
  add_compile_options(${_qrv_san})
  add_link_options(${_qrv_san})
endif()

# ThreadSanitizer keeps its own shadow memory and cannot share a process
# with AddressSanitizer, so it is a build of its own.
if(QRV_SANITIZE_THREAD)
  if(QRV_SANITIZE OR QRV_FUZZ)
    message(FATAL_ERROR "QRV_SANITIZE_THREAD cannot be combined with QRV_SANITIZE or QRV_FUZZ")
  endif()
  set(_qrv_tsan -fsanitize=thread -fno-omit-frame-pointer)
  add_compile_options(${_qrv_tsan})
  add_link_options(${_qrv_tsan})
  # GCC warns that TSan does not model atomic_thread_fence, which Asio uses
  # around each handler (which its scheduler's mutex, seen by TSan, orders
  # as well) and in its reference counts (scripts/tsan-suppressions.txt).
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-Wno-tsan)
  endif()
endif()

if(QRV_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "QRV_FUZZ needs clang (use the 'fuzz' preset)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
