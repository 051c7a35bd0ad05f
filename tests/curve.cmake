# SPDX-License-Identifier: MIT
# curve_test uses the CURVE helpers of the programs (apps/) and runs quorvex_secure
# (whose broker mode runs quorvex_broker).
if(TARGET curve_test)
  target_include_directories(curve_test PRIVATE ${PROJECT_SOURCE_DIR}/apps)
  if(QUORVEX_BUILD_EXAMPLES)
    target_compile_definitions(curve_test PRIVATE
      QV_SECURE_PATH="$<TARGET_FILE:quorvex_secure>")
    add_dependencies(curve_test quorvex_secure quorvex_broker)
  endif()
endif()
