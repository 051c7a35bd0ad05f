# SPDX-License-Identifier: MIT
# The installed package, used the two ways an application would.
if(QUORVEX_INSTALL)
  add_test(NAME package_consumer
           COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/package/check.sh
                   ${PROJECT_BINARY_DIR} ${CMAKE_CURRENT_BINARY_DIR}/package
                   ${CMAKE_CXX_COMPILER} ${PROJECT_SOURCE_DIR}/apps ${PROJECT_SOURCE_DIR}/examples
                   $<TARGET_FILE:quorvex>
                   $<$<TARGET_EXISTS:quorvex_broker>:$<TARGET_FILE:quorvex_broker>>)
  # It compiles the consumer twice, the programs and the examples alone: beside a whole
  # suite run in parallel on a loaded machine that takes minutes, so the
  # bound only catches a hang.
  set_tests_properties(package_consumer PROPERTIES TIMEOUT 600)
endif()
# The broker's config file, SIGHUP, and its systemd unit.
if(QUORVEX_BUILD_EXAMPLES)
  add_test(NAME broker_config_file_and_sighup
           COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/package/broker_config.sh
                   $<TARGET_FILE:quorvex_broker> ${PROJECT_SOURCE_DIR}/dist/broker.conf
                   ${CMAKE_CURRENT_BINARY_DIR}/broker_config)
  set_tests_properties(broker_config_file_and_sighup PROPERTIES TIMEOUT 60)
  add_test(NAME broker_unit_verifies
           COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/package/verify_unit.sh
                   ${PROJECT_SOURCE_DIR}/dist/quorvex-broker.service
                   $<TARGET_FILE:quorvex_broker> ${CMAKE_CURRENT_BINARY_DIR}/verify_unit)
  set_tests_properties(broker_unit_verifies PROPERTIES TIMEOUT 60 SKIP_RETURN_CODE 77)
  # The packaged broker's system calls: a sanitizer's runtime makes calls
  # of its own.
  if(QUORVEX_SANITIZER STREQUAL "none")
    add_test(NAME broker_unit_allows_what_the_broker_does
             COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/package/unit_syscalls.sh
                     ${PROJECT_SOURCE_DIR}/dist/quorvex-broker.service
                     ${PROJECT_SOURCE_DIR}/dist/broker.conf
                     $<TARGET_FILE:quorvex_broker> $<TARGET_FILE:quorvex_echo_worker>
                     $<TARGET_FILE:quorvex_client> ${CMAKE_CURRENT_BINARY_DIR}/unit_syscalls)
    set_tests_properties(broker_unit_allows_what_the_broker_does PROPERTIES
      TIMEOUT 60 SKIP_RETURN_CODE 77)
  endif()
endif()
# The Debian packages, built and installed with apt into a clean Debian 12
# root (debootstrap); needs root and the archive, else exits 77 (skipped).
# ctest -L debootstrap runs it alone.
if(QUORVEX_INSTALL AND QUORVEX_BUILD_EXAMPLES)
  add_test(NAME debian_packages_on_clean_debian
           COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/package/debootstrap.sh
                   ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_BINARY_DIR}/debootstrap
                   ${QUORVEX_ZMQ_PREFIX})
  set_tests_properties(debian_packages_on_clean_debian PROPERTIES
    LABELS debootstrap
    TIMEOUT 1500
    SKIP_RETURN_CODE 77)
endif()
# The cache that the package test shares between runs, under runs that
# start together.
add_test(NAME package_cache_shared_under_a_lock
         COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/package/cached_root_test.sh
                 ${CMAKE_CURRENT_BINARY_DIR}/cached_root)
set_tests_properties(package_cache_shared_under_a_lock PROPERTIES TIMEOUT 60)
# scripts/setup.sh's modes and its waits for apt's locks, against stand-ins
# for apt-get: nothing is installed.
add_test(NAME setup_script_modes_and_apt_locks
         COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/package/setup_script_test.sh
                 ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_BINARY_DIR}/setup_script)
set_tests_properties(setup_script_modes_and_apt_locks PROPERTIES TIMEOUT 60 SKIP_RETURN_CODE 77)
# A QUORVEX_DEPS_PREFIX without libzmq is refused at configure time.
add_test(NAME deps_prefix_without_libzmq_is_refused
         COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/package/deps_prefix_test.sh
                 ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_BINARY_DIR}/deps_prefix ${QUORVEX_ZMQ_PREFIX})
set_tests_properties(deps_prefix_without_libzmq_is_refused PROPERTIES TIMEOUT 60)
# The programs' man pages, made with help2man when it is installed.
find_program(QUORVEX_HELP2MAN help2man)
if(QUORVEX_INSTALL AND QUORVEX_BUILD_EXAMPLES AND QUORVEX_HELP2MAN)
  add_test(NAME man_pages_read_cleanly
           COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/package/man_pages_test.sh
                   ${PROJECT_BINARY_DIR}/apps/man ${PROJECT_SOURCE_DIR}/docs
                   quorvex_broker quorvex_echo_worker quorvex_client quorvex_secure)
  set_tests_properties(man_pages_read_cleanly PROPERTIES TIMEOUT 60)
endif()
