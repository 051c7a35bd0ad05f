#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds quorvex in Release and runs its benchmarks:
#
#   scripts/bench.sh            the full run (several minutes)
#   scripts/bench.sh --short    every case once, briefly (what CI runs)
#
# Further arguments go to the broker benchmark (see its --help), for example
#   scripts/bench.sh --cases e,d10,d10k --families router --runs 9
#
# First the packing/unpacking micro-benchmarks, then the end-to-end broker
# benchmark. Its table goes to standard output, its figures to
# $BUILD_DIR/bench-results.csv (medians) and bench-results-runs.csv (every run).
# BUILD_DIR defaults to build-bench.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(dirname "$here")"
. "$here/common.sh"

bash "$here/setup.sh"

build="${BUILD_DIR:-$root/build-bench}"
jobs="$(nproc)"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_PREFIX_PATH="$(quorvex_deps_prefix)" -DQUORVEX_BUILD_BENCHMARKS=ON >/dev/null
cmake --build "$build" -j "$jobs" --target quorvex_bench_codec quorvex_bench_broker

codec_args=(--benchmark_repetitions=5 --benchmark_report_aggregates_only=true)
for arg in "$@"; do
    if [ "$arg" = --short ]; then
        codec_args=(--benchmark_min_time=0.02)
    fi
done

echo "==== packing and unpacking (Google Benchmark)"
"$build/bench/quorvex_bench_codec" "${codec_args[@]}"
echo
echo "==== broker, end to end over tcp loopback"
"$build/bench/quorvex_bench_broker" --out "$build/bench-results" "$@"
