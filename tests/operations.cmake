# SPDX-License-Identifier: MIT
# The broker's metrics, checked with the real tools: promtool, a
# Prometheus server and headless Chromium (Debian packages prometheus and
# chromium, which scripts/setup.sh installs). Each case is a CTest test of
# its own; without its tool it exits 77 and is reported as skipped.
if(QUORVEX_BUILD_EXAMPLES)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(QV_TEST_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
  add_executable(operations_test operations/operations_test.cpp)
  target_link_libraries(operations_test PRIVATE quorvex_test_support PkgConfig::QV_TEST_HTTPLIB)
  quorvex_set_warnings(operations_test)
  target_compile_definitions(operations_test PRIVATE
    QV_BROKER_PATH="$<TARGET_FILE:quorvex_broker>"
    QV_WORKER_PATH="$<TARGET_FILE:quorvex_echo_worker>"
    QV_CLIENT_PATH="$<TARGET_FILE:quorvex_client>"
    QV_ARTEFACT_DIR="${CMAKE_CURRENT_BINARY_DIR}/operations")
  add_dependencies(operations_test quorvex_broker quorvex_echo_worker quorvex_client)
  # /healthz against a broker actor held up in-process.
  find_package(CLI11 CONFIG REQUIRED)
  include(${PROJECT_SOURCE_DIR}/apps/stats_render.cmake)
  add_executable(operations_health_test operations/health_test.cpp
    ${PROJECT_SOURCE_DIR}/apps/operations.cpp ${QUORVEX_STATS_RENDER_SOURCES})
  target_include_directories(operations_health_test PRIVATE ${PROJECT_SOURCE_DIR}/apps)
  target_link_libraries(operations_health_test PRIVATE quorvex_test_support
    PkgConfig::QV_TEST_HTTPLIB CLI11::CLI11)
  quorvex_set_warnings(operations_health_test)
  add_test(NAME operations_health_test.healthz_fails_while_the_broker_loop_is_held_up
           COMMAND operations_health_test)
  set_tests_properties(operations_health_test.healthz_fails_while_the_broker_loop_is_held_up
    PROPERTIES LABELS operations TIMEOUT 60)
  foreach(_case IN ITEMS
      families/operations_test.metrics_count_real_traffic_exactly_and_promtool_accepts_them/router_dealer
      families/operations_test.metrics_count_real_traffic_exactly_and_promtool_accepts_them/server_client
      operations_metrics_test.metrics_carry_process_build_limits_and_service_counts
      operations_prometheus_test.a_prometheus_server_scrapes_the_broker
      operations_chromium_test.status_page_shows_services_and_escapes_hostile_names
      operations_http_test.sigterm_ends_the_broker_at_once_while_http_clients_trickle
      operations_http_test.every_route_answers_while_64_connections_idle_or_trickle
      operations_http_test.connections_past_the_bound_close_the_oldest
      operations_http_test.heads_past_the_bounds_are_refused
      operations_http_test.a_head_that_takes_too_long_is_answered_408)
    add_test(NAME ${_case} COMMAND operations_test --gtest_filter=${_case})
    set_tests_properties(${_case} PROPERTIES LABELS operations TIMEOUT 180 SKIP_RETURN_CODE 77)
  endforeach()
endif()
