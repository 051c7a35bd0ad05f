#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# One entry point for the README's quick start and for CI:
#
#   scripts/run.sh demo    set up what the demo needs, build it, run it
#   scripts/run.sh test    set up everything, build, run the whole test suite
#   scripts/run.sh build   set up everything and build every target
#
# BUILD_DIR (default build) and CMAKE_ARGS may be set to change the build.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(dirname "$here")"
. "$here/common.sh"

what="${1:-demo}"
case "$what" in demo|test|build) ;; *)
    echo "usage: scripts/run.sh demo|test|build" >&2; exit 2 ;;
esac

build="${BUILD_DIR:-$root/build}"
jobs="$(nproc)"
configure=(-DCMAKE_PREFIX_PATH="$(quorvex_deps_prefix)" -DQUORVEX_WERROR=ON)
if [ "$what" = demo ]; then
    bash "$here/setup.sh" demo
    # A new build tree for the demo leaves out the tests and benchmarks,
    # whose packages the demo's setup does not install; one made before
    # keeps its choice. Either way only the demo is built.
    if [ ! -f "$build/CMakeCache.txt" ]; then
        configure+=(-DQUORVEX_BUILD_TESTS=OFF -DQUORVEX_BUILD_BENCHMARKS=OFF)
    fi
    targets=(--target quorvex_demo)
else
    bash "$here/setup.sh" test
    configure+=(-DQUORVEX_BUILD_TESTS=ON -DQUORVEX_BUILD_BENCHMARKS=ON)
    targets=()
fi
# shellcheck disable=SC2086
cmake -S "$root" -B "$build" "${configure[@]}" ${CMAKE_ARGS:-} >/dev/null
cmake --build "$build" -j "$jobs" ${targets[@]+"${targets[@]}"}

case "$what" in
demo)
    "$build/examples/quorvex_demo"
    ;;
test)
    # The heartbeat and reconnect tests wait in real time; run them side by side.
    ctest --test-dir "$build" --output-on-failure -j "$((jobs > 4 ? jobs : 4))"
    ;;
esac
