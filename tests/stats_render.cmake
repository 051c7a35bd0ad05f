# SPDX-License-Identifier: MIT
# stats_render_test checks the broker's renderings of its statistics,
# compiled into the test from apps/.
if(TARGET stats_render_test)
  target_include_directories(stats_render_test PRIVATE ${PROJECT_SOURCE_DIR}/apps)
  include(${PROJECT_SOURCE_DIR}/apps/stats_render.cmake)
  target_sources(stats_render_test PRIVATE ${QUORVEX_STATS_RENDER_SOURCES})
endif()
