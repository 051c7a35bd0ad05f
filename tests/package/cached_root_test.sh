#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# with_cached_dir (cached_root.sh) under runs that start together: the
# directory is made once, and no run sees it half made or deleted. Making
# takes a moment here, as debootstrap takes minutes, so that runs without
# the lock would overlap.
#   cached_root_test.sh SCRATCH_DIR
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
scratch="$1"
rm -rf "$scratch"
mkdir -p "$scratch"
cache="$scratch/cache"

make_dir() {
    echo made >>"$scratch/made.log"
    echo first >"$1/first"
    sleep 0.3
    echo last >"$1/last"
}
use_dir() { # run, dir
    cp -a "$2" "$scratch/copy-$1"
    [ -f "$scratch/copy-$1/first" ] && [ -f "$scratch/copy-$1/last" ]
}
run() {
    . "$here/cached_root.sh"
    with_cached_dir "$cache" root make_dir use_dir "$1"
}

# A run that was interrupted while making leaves an incomplete directory.
mkdir -p "$cache/root"
echo stale >"$cache/root/stale"

pids=()
for i in 1 2 3 4 5 6; do
    (set -e; run "$i") 2>"$scratch/run-$i.err" &
    pids+=($!)
done
failed=0
for i in "${!pids[@]}"; do
    if ! wait "${pids[$i]}"; then
        echo "FAIL: run $((i + 1)) failed:" >&2
        cat "$scratch/run-$((i + 1)).err" >&2
        failed=1
    fi
done
made="$(wc -l <"$scratch/made.log")"
if [ "$made" != 1 ]; then
    echo "FAIL: the directory was made $made times, not once" >&2
    failed=1
fi
if [ -e "$cache/root/stale" ]; then
    echo "FAIL: what the interrupted run left was kept" >&2
    failed=1
fi
# A later run uses what is there.
(set -e; run 7)
[ "$(wc -l <"$scratch/made.log")" = 1 ] || { echo "FAIL: a later run made it again" >&2; failed=1; }
[ "$failed" = 0 ]
echo "made once, used by every run whole"
