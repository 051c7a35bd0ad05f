# SPDX-License-Identifier: MIT
# The roles under a stepped wall clock, with libfaketime (Debian's faketime
# package), which the test preloads into itself.
find_library(QUORVEX_FAKETIME_LIB NAMES libfaketime.so.1 faketime
             PATH_SUFFIXES faketime
             PATHS /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/faketime)
if(QUORVEX_FAKETIME_LIB)
  add_executable(clock_step_test clock/clock_step_test.cpp)
  # Its own main(); gtest_main's is then left out of the link.
  target_link_libraries(clock_step_test PRIVATE quorvex_test_support)
  target_compile_definitions(clock_step_test PRIVATE
    QV_FAKETIME_LIB="${QUORVEX_FAKETIME_LIB}")
  quorvex_set_warnings(clock_step_test)
  gtest_discover_tests(clock_step_test DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT 60)
else()
  message(STATUS "libfaketime not found: clock_step_test left out (install faketime)")
endif()
