# SPDX-License-Identifier: MIT
# The durable request service's tests run the broker, the echo worker and
# quorvex_titanic as processes, and use the titanic client helper.
if(TARGET titanic_test AND QUORVEX_BUILD_EXAMPLES)
  find_package(SQLite3 REQUIRED)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(QV_TITANIC_TEST_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
  target_link_libraries(titanic_test PRIVATE quorvex_titanic_core SQLite::SQLite3
                                             PkgConfig::QV_TITANIC_TEST_HTTPLIB)
  target_compile_definitions(titanic_test PRIVATE
    QV_BROKER_PATH="$<TARGET_FILE:quorvex_broker>"
    QV_WORKER_PATH="$<TARGET_FILE:quorvex_echo_worker>"
    QV_TITANIC_PATH="$<TARGET_FILE:quorvex_titanic>"
    QV_TITANIC_CONF="${PROJECT_SOURCE_DIR}/dist/titanic.conf")
  add_dependencies(titanic_test quorvex_broker quorvex_echo_worker quorvex_titanic)
endif()
