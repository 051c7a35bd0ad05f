#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# One entry point for the README's quick start and for CI:
#
#   scripts/run.sh demo    set up, build, run the demo
#   scripts/run.sh test    set up, build, run the whole test suite
#   scripts/run.sh build   set up and build only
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

bash "$here/setup.sh"

build="${BUILD_DIR:-$root/build}"
jobs="$(nproc)"
# shellcheck disable=SC2086
cmake -S "$root" -B "$build" -DCMAKE_PREFIX_PATH="$(quorvex_deps_prefix)" \
    -DQUORVEX_WERROR=ON ${CMAKE_ARGS:-} >/dev/null
cmake --build "$build" -j "$jobs"

case "$what" in
demo)
    if [ -x "$build/examples/quorvex_demo" ]; then
        "$build/examples/quorvex_demo"
    else
        "$build/tests/smoke_test"
    fi
    ;;
test)
    # The heartbeat and reconnect tests wait in real time; run them side by side.
    ctest --test-dir "$build" --output-on-failure -j "$((jobs > 4 ? jobs : 4))"
    ;;
esac
