# SPDX-License-Identifier: MIT
# stats_render_test checks the example broker's renderings of its statistics,
# compiled into the test from examples/.
if(TARGET stats_render_test)
  target_include_directories(stats_render_test PRIVATE ${PROJECT_SOURCE_DIR}/examples)
  target_sources(stats_render_test PRIVATE ${PROJECT_SOURCE_DIR}/examples/stats_render.cpp)
endif()
