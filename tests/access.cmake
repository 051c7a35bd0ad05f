# SPDX-License-Identifier: MIT
# access_test authenticates its peers with the CURVE helpers of the programs (apps/).
if(TARGET access_test)
  target_include_directories(access_test PRIVATE ${PROJECT_SOURCE_DIR}/apps)
endif()
