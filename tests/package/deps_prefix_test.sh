#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A QUORVEX_DEPS_PREFIX that holds no libzmq stops the configure step with a
# message that names it, instead of another libzmq being found in its place
# (the default prefix, or Debian's without the draft API).
#   deps_prefix_test.sh SOURCE_DIR SCRATCH_DIR [CMAKE_PREFIX_PATH]
set -euo pipefail
src="$1"
scratch="$2"
rm -rf "$scratch"
mkdir -p "$scratch/empty"
status=0
QUORVEX_DEPS_PREFIX="$scratch/empty" cmake -S "$src" -B "$scratch/build" \
    ${3:+-DCMAKE_PREFIX_PATH="$3"} -DQUORVEX_BUILD_TESTS=OFF -DQUORVEX_BUILD_EXAMPLES=OFF \
    -DQUORVEX_BUILD_BENCHMARKS=OFF -DQUORVEX_INSTALL=OFF >"$scratch/configure.log" 2>&1 || status=$?
if [ "$status" = 0 ]; then
    echo "FAIL: configured with QUORVEX_DEPS_PREFIX=$scratch/empty:" >&2
    grep 'libzmq' "$scratch/configure.log" >&2 || true
    exit 1
fi
# CMake wraps its messages at spaces.
if ! tr -s ' \n' '  ' <"$scratch/configure.log" |
    grep -qF "QUORVEX_DEPS_PREFIX is $scratch/empty, which holds no libzmq"; then
    echo "FAIL: the configure step failed without naming the prefix:" >&2
    cat "$scratch/configure.log" >&2
    exit 1
fi
echo "QUORVEX_DEPS_PREFIX without libzmq refused"
