#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the built library into a scratch prefix and moves it elsewhere
# (an install must not depend on where it was made nor on the deps prefix),
# then builds and runs the same small application twice against it: once
# through find_package(quorvex) and once through `pkg-config quorvex`, there
# as C++20, which the flags must leave to the application. Also runs the
# installed broker's --version. With EXAMPLES_DIR, also builds the example
# programs alone against the moved install (optimised unless told otherwise)
# and installs them.
#   check.sh BUILD_DIR SCRATCH_DIR CXX [EXAMPLES_DIR]
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="$1"
scratch="$2"
cxx="$3"
examples="${4:-}"
prefix="$scratch/prefix"

rm -rf "$scratch"
mkdir -p "$scratch"
cmake --install "$build" --prefix "$scratch/staging" >"$scratch/install.log"
mv "$scratch/staging" "$prefix"
if grep -rqs -e "$scratch/staging" "$prefix/lib" "$prefix/include"; then
    echo "FAIL: the installed files name the prefix they were installed to:" >&2
    grep -rls -e "$scratch/staging" "$prefix/lib" "$prefix/include" >&2
    exit 1
fi
if [ -x "$prefix/bin/quorvex_broker" ]; then
    "$prefix/bin/quorvex_broker" --version
fi

echo "-- find_package(quorvex)"
cmake -S "$here" -B "$scratch/cmake" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_CXX_COMPILER="$cxx" >"$scratch/configure.log"
cmake --build "$scratch/cmake" >"$scratch/build.log"
"$scratch/cmake/consumer"

echo "-- pkg-config quorvex"
pcdir="$(dirname "$(find "$prefix" -name quorvex.pc | head -n 1)")"
# shellcheck disable=SC2046 # the flags are meant to split
"$cxx" -std=c++20 -o "$scratch/consumer-pc" "$here/consumer.cpp" \
    $(PKG_CONFIG_PATH="$pcdir" pkg-config --cflags --libs quorvex)
"$scratch/consumer-pc"

if [ -n "$examples" ]; then
    echo "-- examples alone"
    cmake -S "$examples" -B "$scratch/examples" -DCMAKE_PREFIX_PATH="$prefix" \
        -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_INSTALL_PREFIX="$scratch/examples-prefix" \
        >"$scratch/examples-configure.log"
    grep -q '^CMAKE_BUILD_TYPE:STRING=Release$' "$scratch/examples/CMakeCache.txt" \
        || { echo "FAIL: the examples' build is not optimised by default" >&2; exit 1; }
    cmake --build "$scratch/examples" -j 4 >"$scratch/examples-build.log"
    cmake --install "$scratch/examples" >"$scratch/examples-install.log"
    "$scratch/examples-prefix/bin/quorvex_broker" --version
fi
