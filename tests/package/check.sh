#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the built library into a scratch prefix and moves it elsewhere
# (an install must not depend on where it was made nor on the deps prefix),
# then builds and runs the same small application twice against it: once
# through find_package(quorvex) and once through `pkg-config quorvex`, there
# as C++20, which the flags must leave to the application. Also runs the
# installed broker's --version. With APPS_DIR, also builds the programs
# alone against the moved install (optimised unless told otherwise) and
# installs them; with EXAMPLES_DIR, the examples likewise (not installed).
# The application is also built against the build tree itself
# (-DCMAKE_PREFIX_PATH=BUILD_DIR), which must bring the draft-enabled libzmq
# the build was made with. No RUNPATH, in the build tree or the
# install, may have an empty element: the loader reads it as the current
# directory.
#   check.sh BUILD_DIR SCRATCH_DIR CXX [APPS_DIR [EXAMPLES_DIR [BUILT_BINARY...]]]
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="$1"
scratch="$2"
cxx="$3"
apps="${4:-}"
examples="${5:-}"
built=("${@:6}")
prefix="$scratch/prefix"

# Fails naming each ELF file among the arguments whose RUNPATH or RPATH has
# an empty element.
no_empty_runpath() {
    local f path bad=0
    for f in "$@"; do
        path="$(readelf -d "$f" | sed -n 's/.*(R\(UN\)\{0,1\}PATH).*\[\(.*\)\]$/\2/p')"
        case ":$path:" in
        *::*)
            [ -z "$path" ] && continue
            echo "FAIL: $f has an empty element in its RUNPATH [$path]" >&2
            bad=1
            ;;
        esac
    done
    return "$bad"
}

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

echo "-- RUNPATH of the built and the installed binaries"
mapfile -t installed < <(find "$prefix" -type f \( -name 'libquorvex.so.*' -o -path '*/bin/quorvex_*' \))
[ "${#installed[@]}" -gt 0 ] || { echo "FAIL: no binaries installed in $prefix" >&2; exit 1; }
no_empty_runpath "${installed[@]}" ${built[@]+"${built[@]}"}

echo "-- find_package(quorvex) from the build tree"
cmake -S "$here" -B "$scratch/cmake-build-tree" -DCMAKE_PREFIX_PATH="$build" \
    -DCMAKE_CXX_COMPILER="$cxx" >"$scratch/configure-build-tree.log"
cmake --build "$scratch/cmake-build-tree" >"$scratch/build-build-tree.log" \
    || { tail -20 "$scratch/build-build-tree.log" >&2; exit 1; }
"$scratch/cmake-build-tree/consumer"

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

# Configures and builds the project in $1 alone against the moved install,
# into $scratch/$2, which must be optimised by default.
build_alone() {
    echo "-- $2 alone"
    cmake -S "$1" -B "$scratch/$2" -DCMAKE_PREFIX_PATH="$prefix" \
        -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_INSTALL_PREFIX="$scratch/$2-prefix" \
        >"$scratch/$2-configure.log"
    grep -q '^CMAKE_BUILD_TYPE:STRING=Release$' "$scratch/$2/CMakeCache.txt" \
        || { echo "FAIL: the $2' build is not optimised by default" >&2; exit 1; }
    cmake --build "$scratch/$2" -j 4 >"$scratch/$2-build.log"
}
if [ -n "$apps" ]; then
    build_alone "$apps" apps
    cmake --install "$scratch/apps" >"$scratch/apps-install.log"
    "$scratch/apps-prefix/bin/quorvex_broker" --version
fi
if [ -n "$examples" ]; then
    build_alone "$examples" examples
    "$scratch/examples/quorvex_demo" --version
fi
