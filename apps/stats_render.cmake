# SPDX-License-Identifier: MIT
# The renderings of the broker's statistics (stats_render.hpp), a file per
# output, for quorvex_broker and for the tests that compile them in.
set(QUORVEX_STATS_RENDER_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/stats_figures.cpp
  ${CMAKE_CURRENT_LIST_DIR}/stats_prometheus.cpp
  ${CMAKE_CURRENT_LIST_DIR}/stats_json.cpp
  ${CMAKE_CURRENT_LIST_DIR}/stats_html.cpp
  ${CMAKE_CURRENT_LIST_DIR}/stats_svg.cpp
  ${CMAKE_CURRENT_LIST_DIR}/stats_history.cpp
  ${CMAKE_CURRENT_LIST_DIR}/stats_summary.cpp)
