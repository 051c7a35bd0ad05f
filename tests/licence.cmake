# SPDX-License-Identifier: MIT
# Every source file of the tree starts with its SPDX licence line.
add_test(NAME licence_spdx_lines
         COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/licence/check_spdx.sh ${PROJECT_SOURCE_DIR})
set_tests_properties(licence_spdx_lines PROPERTIES TIMEOUT 60)
