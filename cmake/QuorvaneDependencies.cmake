# Third-party packages, all from Debian (scripts/packages.txt).

find_package(Threads REQUIRED)
find_package(Boost 1.81 REQUIRED CONFIG)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(CURL REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n)
find_package(PkgConfig REQUIRED)
pkg_check_modules(PLIST REQUIRED IMPORTED_TARGET libplist-2.0)
pkg_check_modules(UUID REQUIRED IMPORTED_TARGET uuid)
pkg_check_modules(CARES REQUIRED IMPORTED_TARGET libcares)
# The platform's own libraries are found by its file (QuorvanePlatform).

if(QRV_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()

if(QRV_BUILD_APP)
  find_package(Qt6 6.4 COMPONENTS Core DBus Gui Qml Quick QuickControls2 Svg Widgets Network QuickTest Test)
  if(NOT Qt6_FOUND)
    message(WARNING "Qt 6 not found: the desktop app is not built")
    set(QRV_BUILD_APP OFF)
  endif()
endif()

# Boost.Asio with C++20 coroutines, header-only.
add_library(quorvane_asio INTERFACE)
add_library(quorvane::asio ALIAS quorvane_asio)
target_link_libraries(quorvane_asio INTERFACE Boost::headers Threads::Threads)
target_compile_definitions(quorvane_asio INTERFACE
  BOOST_ASIO_NO_DEPRECATED
  BOOST_ASIO_DISABLE_BOOST_COROUTINE)
