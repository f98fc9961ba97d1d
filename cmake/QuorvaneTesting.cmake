# quorvane_add_test(NAME <name> SOURCES <files...> LIBS <targets...> [LABELS <labels...>])
#
# One GoogleTest executable per area; every TEST becomes its own ctest test
# (discovered when ctest runs, so a build never executes test code). Where
# QRV_TESTS_FIXTURE is set (a folder sets it for all its tests), each test
# requires that ctest fixture.
include(GoogleTest)

function(quorvane_add_test)
  cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(test_${T_NAME} ${T_SOURCES})
  target_link_libraries(test_${T_NAME} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main quorvane::flags)
  target_include_directories(test_${T_NAME} PRIVATE ${QRV_TESTS_INCLUDE_ROOT})
  target_compile_definitions(test_${T_NAME} PRIVATE
    QRV_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    QRV_BINARY_DIR="${PROJECT_BINARY_DIR}")
  set(_labels unit)
  if(T_LABELS)
    set(_labels ${T_LABELS})
  endif()
  set(_properties LABELS "${_labels}")
  if(QRV_TESTS_FIXTURE)
    list(APPEND _properties FIXTURES_REQUIRED ${QRV_TESTS_FIXTURE})
  endif()
  gtest_discover_tests(test_${T_NAME}
    DISCOVERY_MODE PRE_TEST
    TEST_PREFIX "${T_NAME}."
    PROPERTIES ${_properties})
endfunction()
