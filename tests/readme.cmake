# SPDX-License-Identifier: MIT
# The README's first C++ snippet, a whole program, built as it stands with
# only its endpoint taken from QUORVEX_README_ENDPOINT; readme_test runs it.
file(READ ${PROJECT_SOURCE_DIR}/README.md _qv_readme)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${PROJECT_SOURCE_DIR}/README.md)
string(FIND "${_qv_readme}" "```cpp\n" _qv_from)
if(_qv_from LESS 0)
  message(FATAL_ERROR "README.md has no C++ snippet")
endif()
math(EXPR _qv_from "${_qv_from} + 7")
string(SUBSTRING "${_qv_readme}" ${_qv_from} -1 _qv_rest)
string(FIND "${_qv_rest}" "\n```" _qv_len)
string(SUBSTRING "${_qv_rest}" 0 ${_qv_len} _qv_snippet)
string(REPLACE "\"tcp://127.0.0.1:5555\"" "readme_endpoint()" _qv_snippet
               "${_qv_snippet}")
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/readme_snippet.cpp.new
     "#include <cstdlib>\n#include <string>\n"
     "static std::string readme_endpoint()\n{\n"
     "    return std::getenv(\"QUORVEX_README_ENDPOINT\");\n}\n\n"
     "${_qv_snippet}\n")
configure_file(${CMAKE_CURRENT_BINARY_DIR}/readme_snippet.cpp.new
               ${CMAKE_CURRENT_BINARY_DIR}/readme_snippet.cpp COPYONLY)
add_executable(readme_snippet ${CMAKE_CURRENT_BINARY_DIR}/readme_snippet.cpp)
target_link_libraries(readme_snippet PRIVATE quorvex::quorvex)
quorvex_set_warnings(readme_snippet)
if(TARGET readme_test)
  target_compile_definitions(readme_test PRIVATE
    QV_README_SNIPPET_PATH="$<TARGET_FILE:readme_snippet>")
  add_dependencies(readme_test readme_snippet)
endif()
