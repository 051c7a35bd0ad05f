# SPDX-License-Identifier: MIT
# Tells examples_test where the programs (apps/) and the demo are, and builds them first.
if(TARGET examples_test AND QUORVEX_BUILD_EXAMPLES)
  target_compile_definitions(examples_test PRIVATE
    QV_BROKER_PATH="$<TARGET_FILE:quorvex_broker>"
    QV_WORKER_PATH="$<TARGET_FILE:quorvex_echo_worker>"
    QV_CLIENT_PATH="$<TARGET_FILE:quorvex_client>"
    QV_DEMO_PATH="$<TARGET_FILE:quorvex_demo>"
    QV_SECURE_PATH="$<TARGET_FILE:quorvex_secure>")
  add_dependencies(examples_test quorvex_broker quorvex_echo_worker quorvex_client quorvex_demo
    quorvex_secure)
endif()

# The hostile-peer tests run quorvex_broker as a process of its own.
if(TARGET hostile_peer_test AND QUORVEX_BUILD_EXAMPLES)
  target_compile_definitions(hostile_peer_test PRIVATE
    QV_BROKER_PATH="$<TARGET_FILE:quorvex_broker>")
  add_dependencies(hostile_peer_test quorvex_broker)
endif()
