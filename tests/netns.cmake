# SPDX-License-Identifier: MIT
# Broker, workers and client on separate network namespaces joined by a
# bridge, with partitions and packet loss made by nftables. Needs root; the
# script exits 77 (skipped) where it cannot build the namespaces.
if(QUORVEX_BUILD_EXAMPLES)
  add_test(NAME netns_across_hosts
           COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/netns/run.sh
                   --broker $<TARGET_FILE:quorvex_broker>
                   --worker $<TARGET_FILE:quorvex_echo_worker>
                   --client $<TARGET_FILE:quorvex_client>
                   --logs ${CMAKE_CURRENT_BINARY_DIR}/netns)
  set_tests_properties(netns_across_hosts PROPERTIES
    LABELS netns
    TIMEOUT 300
    SKIP_RETURN_CODE 77)
endif()
