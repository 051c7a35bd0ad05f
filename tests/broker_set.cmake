# SPDX-License-Identifier: MIT
# broker_set_follow_test also runs the programs that take a DNS name.
if(TARGET broker_set_follow_test AND QUORVEX_BUILD_EXAMPLES)
  target_compile_definitions(broker_set_follow_test PRIVATE
    QV_WORKER_PATH="$<TARGET_FILE:quorvex_echo_worker>"
    QV_CLIENT_PATH="$<TARGET_FILE:quorvex_client>"
    QV_TITANIC_PATH="$<TARGET_FILE:quorvex_titanic>")
  add_dependencies(broker_set_follow_test quorvex_echo_worker quorvex_client quorvex_titanic)
endif()
