#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Instructions per request in the broker thread, counted by callgrind: a
# figure that stays put on a busy machine, where times do not.
#
#   scripts/bench-callgrind.sh [FAMILY [CASE [BROKER]]]
#
# FAMILY router or server (router), CASE one of the broker benchmark's
# (p16-64), BROKER quorvex or null (quorvex). Counts only the broker's own
# loop (Broker::start, or the null broker of the case), in two runs of the
# benchmark under callgrind, SHORT and LONG seconds long (4 and 16), and
# prints the steady state's instructions per request: the difference of
# the two counts over the difference of their requests, which leaves out
# the start, the registrations and the end. Under callgrind every thread
# takes its turn, so the broker waits for nearly every message; the waits'
# share of the count moves by a few per cent from run to run, the rest by
# far less. BENCH_ARGS adds arguments to the benchmark's (for example
# BENCH_ARGS=--policy). Uses the Release build of scripts/bench.sh (BUILD_DIR,
# build-bench by default), made first if missing.
# shellcheck disable=SC2086 # BENCH_ARGS is split into its words on purpose
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(dirname "$here")"
. "$here/common.sh"

family="${1:-router}"
case_name="${2:-p16-64}"
broker="${3:-quorvex}"
short="${SHORT:-4}"
long="${LONG:-16}"
build="${BUILD_DIR:-$root/build-bench}"
bin="$build/bench/quorvex_bench_broker"
if [ ! -x "$bin" ]; then
    cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_PREFIX_PATH="$(quorvex_deps_prefix)" -DQUORVEX_BUILD_BENCHMARKS=ON >/dev/null
    cmake --build "$build" -j "$(nproc)" --target quorvex_bench_broker >/dev/null
fi
if [ "$broker" = quorvex ]; then
    loop='*broker_impl_t::start*'
elif [[ "$case_name" == p* ]]; then
    loop='*run_lean_broker*'
else
    loop='*run_null_broker*'
fi

out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
count() { # SECONDS: prints "instructions requests"
    valgrind --tool=callgrind --collect-atstart=no --toggle-collect="$loop" \
        --callgrind-out-file="$out/cg.$1" \
        "$bin" --cases "$case_name" --families "$family" --brokers "$broker" \
        --runs 1 --warmup 0 --seconds "$1" --out "$out/run.$1" ${BENCH_ARGS:-} >/dev/null 2>&1
    local ir requests
    ir="$(callgrind_annotate "$out/cg.$1" | awk '/PROGRAM TOTALS/ && !done {gsub(",", "", $1); print $1; done = 1}')"
    requests="$(awk -F, 'NR == 2 {print $5}' "$out/run.$1-runs.csv")"
    echo "$ir $requests"
}
read -r ir_short req_short < <(count "$short")
read -r ir_long req_long < <(count "$long")
echo "$family $case_name $broker: $(( (ir_long - ir_short) / (req_long - req_short) ))" \
    "instructions per request in the broker thread" \
    "($ir_short over $req_short requests in ${short} s, $ir_long over $req_long in ${long} s)"
