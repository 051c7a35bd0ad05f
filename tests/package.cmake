# SPDX-License-Identifier: MIT
# The installed package, used the two ways an application would.
if(QUORVEX_INSTALL)
  add_test(NAME package_consumer
           COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/package/check.sh
                   ${PROJECT_BINARY_DIR} ${CMAKE_CURRENT_BINARY_DIR}/package
                   ${CMAKE_CXX_COMPILER})
  set_tests_properties(package_consumer PROPERTIES TIMEOUT 180)
endif()
