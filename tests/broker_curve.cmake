# SPDX-License-Identifier: MIT
# broker_curve_test runs quorvex_broker with CURVE and a policy, reads its
# /metrics, and uses the CURVE helpers of the programs (apps/).
if(TARGET broker_curve_test)
  target_include_directories(broker_curve_test PRIVATE ${PROJECT_SOURCE_DIR}/apps)
  if(QUORVEX_BUILD_EXAMPLES)
    find_package(PkgConfig REQUIRED)
    pkg_check_modules(QV_TEST_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
    target_link_libraries(broker_curve_test PRIVATE PkgConfig::QV_TEST_HTTPLIB)
    target_compile_definitions(broker_curve_test PRIVATE
      QV_BROKER_PATH="$<TARGET_FILE:quorvex_broker>")
    add_dependencies(broker_curve_test quorvex_broker)
  endif()
endif()
