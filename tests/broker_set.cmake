# SPDX-License-Identifier: MIT
# broker_set_follow_test also runs the programs that take a DNS name.
if(TARGET broker_set_follow_test AND QUORVEX_BUILD_EXAMPLES)
  target_compile_definitions(broker_set_follow_test PRIVATE
    QV_WORKER_PATH="$<TARGET_FILE:quorvex_echo_worker>"
    QV_CLIENT_PATH="$<TARGET_FILE:quorvex_client>"
    QV_TITANIC_PATH="$<TARGET_FILE:quorvex_titanic>")
  add_dependencies(broker_set_follow_test quorvex_echo_worker quorvex_client quorvex_titanic)
endif()

# Brokers on hosts of their own (network namespaces) found through DNS, as
# tests/netns/run.sh builds them; exits 77 (skipped) without root or dnsmasq.
if(QUORVEX_BUILD_EXAMPLES)
  add_test(NAME netns_dns_broker_set
           COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/netns/dns.sh
                   --broker $<TARGET_FILE:quorvex_broker>
                   --worker $<TARGET_FILE:quorvex_echo_worker>
                   --client $<TARGET_FILE:quorvex_client>
                   --logs ${CMAKE_CURRENT_BINARY_DIR}/netns-dns)
  set_tests_properties(netns_dns_broker_set PROPERTIES
    LABELS netns
    TIMEOUT 300
    SKIP_RETURN_CODE 77)
endif()
