# SPDX-License-Identifier: MIT
include(CheckCXXSourceCompiles)

# -Wall -Wextra -Wpedantic on one target; -Werror under QUORVEX_WERROR.
function(quorvex_set_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic)
  if(QUORVEX_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# Instruments everything defined after the call: library, tests, examples.
macro(quorvex_apply_sanitizer)
  if(QUORVEX_SANITIZER STREQUAL "address")
    set(_qv_san "-fsanitize=address,undefined")
  elseif(QUORVEX_SANITIZER STREQUAL "undefined")
    set(_qv_san "-fsanitize=undefined")
  elseif(QUORVEX_SANITIZER STREQUAL "thread")
    set(_qv_san "-fsanitize=thread")
  elseif(NOT QUORVEX_SANITIZER STREQUAL "none")
    message(FATAL_ERROR "QUORVEX_SANITIZER must be none, address, undefined or thread")
  endif()
  if(DEFINED _qv_san)
    add_compile_options(${_qv_san} -fno-omit-frame-pointer -fno-sanitize-recover=all)
    add_link_options(${_qv_san})
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      # GCC's flow analysis misfires under the sanitizers' instrumentation
      # (libstdc++'s <regex> among others); its manual advises against
      # -Werror with sanitizers, so that one warning goes.
      add_compile_options(-Wno-maybe-uninitialized)
    endif()
  endif()
endmacro()

# Sets `out` to the prefix that scripts/setup.sh installs the draft-enabled
# libzmq into, as scripts/common.sh chooses it: $QUORVEX_DEPS_PREFIX, else
# /opt/quorvex-deps for root and the user's cache directory for anyone else.
# A QUORVEX_DEPS_PREFIX that holds no libzmq stops the configure step rather
# than let another libzmq be found in its place.
function(quorvex_deps_prefix out)
  if(DEFINED ENV{QUORVEX_DEPS_PREFIX} AND NOT "$ENV{QUORVEX_DEPS_PREFIX}" STREQUAL "")
    set(_prefix "$ENV{QUORVEX_DEPS_PREFIX}")
    if(NOT EXISTS "${_prefix}/include/zmq.h")
      message(FATAL_ERROR
        "QUORVEX_DEPS_PREFIX is ${_prefix}, which holds no libzmq "
        "(no include/zmq.h there). Build one into it with "
        "QUORVEX_DEPS_PREFIX=${_prefix} scripts/setup.sh, or unset QUORVEX_DEPS_PREFIX "
        "to use the default prefix.")
    endif()
  else()
    execute_process(COMMAND id -u OUTPUT_VARIABLE _uid OUTPUT_STRIP_TRAILING_WHITESPACE
                    RESULT_VARIABLE _rc ERROR_QUIET)
    if(_rc EQUAL 0 AND _uid STREQUAL "0")
      set(_prefix /opt/quorvex-deps)
    elseif(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
      set(_prefix "$ENV{XDG_CACHE_HOME}/quorvex-deps")
    else()
      set(_prefix "$ENV{HOME}/.cache/quorvex-deps")
    endif()
  endif()
  set(${out} "${_prefix}" PARENT_SCOPE)
endfunction()

# Stops the configure step unless the libzmq behind cppzmq exports the draft
# API; sets QUORVEX_ZMQ_LIBDIR to the directory of that libzmq.
function(quorvex_require_zmq_drafts)
  if(NOT TARGET libzmq)
    message(FATAL_ERROR "cppzmq was found but no libzmq target came with it")
  endif()
  get_target_property(_loc libzmq IMPORTED_LOCATION_RELEASE)
  if(NOT _loc)
    get_target_property(_loc libzmq IMPORTED_LOCATION)
  endif()
  if(NOT _loc)
    get_target_property(_loc libzmq INTERFACE_LINK_LIBRARIES)
  endif()
  set(CMAKE_REQUIRED_LIBRARIES libzmq)
  set(CMAKE_REQUIRED_DEFINITIONS -DZMQ_BUILD_DRAFT_API)
  set(CMAKE_REQUIRED_QUIET ON)
  unset(QUORVEX_ZMQ_HAS_DRAFTS CACHE)
  check_cxx_source_compiles([[
    #include <zmq.h>
    int main() {
      void *poller = zmq_poller_new();
      zmq_msg_t msg;
      zmq_msg_init(&msg);
      int rc = zmq_msg_set_routing_id(&msg, 1) + (ZMQ_SERVER != 0) + (ZMQ_CLIENT != 0);
      zmq_poller_destroy(&poller);
      return rc;
    }]] QUORVEX_ZMQ_HAS_DRAFTS)
  if(NOT QUORVEX_ZMQ_HAS_DRAFTS)
    message(FATAL_ERROR
      "The libzmq found (${_loc}) lacks the draft API (zmq_poller_new, "
      "zmq_msg_set_routing_id, SERVER/CLIENT sockets) that quorvex needs. "
      "Run scripts/setup.sh to build one from Debian's zeromq3 source, or point "
      "CMAKE_PREFIX_PATH at a libzmq built with -DENABLE_DRAFTS=ON.")
  endif()
  # The patches of scripts/libzmq-patches/ add ZMQ_MAXMSGFRAMES; without
  # them a remote peer can abort or stall a ROUTER (docs/libzmq.md), and
  # hostile_peer_test fails.
  unset(QUORVEX_ZMQ_PATCHED CACHE)
  check_cxx_source_compiles([[
    #include <zmq.h>
    int main() { return ZMQ_MAXMSGFRAMES == 0; }]] QUORVEX_ZMQ_PATCHED)
  if(NOT QUORVEX_ZMQ_PATCHED)
    message(WARNING
      "The libzmq found (${_loc}) lacks the patches of scripts/libzmq-patches/ "
      "(scripts/setup.sh builds one with them): hostile_peer_test will fail.")
  endif()
  get_filename_component(_dir "${_loc}" DIRECTORY)
  get_filename_component(_prefix "${_dir}" DIRECTORY)
  set(QUORVEX_ZMQ_LIBDIR "${_dir}" PARENT_SCOPE)
  set(QUORVEX_ZMQ_LOCATION "${_loc}" PARENT_SCOPE)
  get_target_property(_soname libzmq IMPORTED_SONAME_RELEASE)
  if(NOT _soname)
    get_target_property(_soname libzmq IMPORTED_SONAME)
  endif()
  if(NOT _soname)
    set(_soname libzmq.so.5)
  endif()
  set(QUORVEX_ZMQ_SONAME "${_soname}" PARENT_SCOPE)
  set(QUORVEX_ZMQ_PREFIX "${_prefix}" PARENT_SCOPE)
  message(STATUS "quorvex: draft-enabled libzmq at ${_loc}")
endfunction()
