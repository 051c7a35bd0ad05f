#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the built library into a scratch prefix, then builds and runs the
# same small application twice against it: once through find_package(quorvex)
# and once through `pkg-config quorvex`.
#   check.sh BUILD_DIR SCRATCH_DIR CXX
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="$1"
scratch="$2"
cxx="$3"
prefix="$scratch/prefix"

rm -rf "$scratch"
mkdir -p "$scratch"
cmake --install "$build" --prefix "$prefix" >"$scratch/install.log"

echo "-- find_package(quorvex)"
cmake -S "$here" -B "$scratch/cmake" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_CXX_COMPILER="$cxx" >"$scratch/configure.log"
cmake --build "$scratch/cmake" >"$scratch/build.log"
"$scratch/cmake/consumer"

echo "-- pkg-config quorvex"
pcdir="$(dirname "$(find "$prefix" -name quorvex.pc | head -n 1)")"
# shellcheck disable=SC2046 # the flags are meant to split
"$cxx" -o "$scratch/consumer-pc" "$here/consumer.cpp" \
    $(PKG_CONFIG_PATH="$pcdir" pkg-config --cflags --libs quorvex)
"$scratch/consumer-pc"
