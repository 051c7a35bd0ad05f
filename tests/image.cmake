# SPDX-License-Identifier: MIT
# The broker's OCI image, built from the Debian packages (those the package
# test builds, shared with it) and run with podman; exits 77 (skipped)
# where it cannot be built or podman cannot start a container.
# ctest -L image runs it alone; like the package test, it is left out of
# the sanitizer builds (they have no install rules).
if(QUORVEX_INSTALL AND QUORVEX_BUILD_EXAMPLES)
  add_test(NAME broker_image_serves_under_podman
           COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/image/image_test.sh
                   ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_BINARY_DIR}/image
                   ${QUORVEX_ZMQ_PREFIX}
                   $<TARGET_FILE:quorvex_echo_worker> $<TARGET_FILE:quorvex_client>)
  set_tests_properties(broker_image_serves_under_podman PROPERTIES
    LABELS "image;debootstrap"
    TIMEOUT 1500
    SKIP_RETURN_CODE 77)
endif()
# The Kubernetes manifests, offline: they parse, name each other rightly,
# and the broker starts with their config file.
find_package(Python3 COMPONENTS Interpreter)
if(QUORVEX_BUILD_EXAMPLES AND Python3_Interpreter_FOUND)
  add_test(NAME kubernetes_manifests_hold_together
           COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/image/manifests_test.py
                   ${PROJECT_SOURCE_DIR} $<TARGET_FILE:quorvex_broker>
                   ${CMAKE_CURRENT_BINARY_DIR}/manifests)
  set_tests_properties(kubernetes_manifests_hold_together PROPERTIES
    TIMEOUT 60 SKIP_RETURN_CODE 77)
endif()
