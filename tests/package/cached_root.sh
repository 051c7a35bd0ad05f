# SPDX-License-Identifier: MIT
# A directory made once and shared by every later run on the machine, with
# a lock, so that a run never copies a half-made one nor deletes it under
# another run that is still making or copying it. Sourced, not run.
#
#   with_cached_dir CACHE NAME MAKE USE...
#
# Under an exclusive lock on CACHE/NAME.lock: unless CACHE/NAME is complete,
# deletes what an interrupted run left there and runs `MAKE CACHE/NAME`;
# then, under a shared lock (runs that only use it go side by side), runs
# `USE... CACHE/NAME`. Both run in the caller's shell, so under `set -e` a
# failure ends the caller (the lock goes with its process, and the next run
# starts the directory afresh); do not call this from a `||` or `if`, which
# would turn `set -e` off inside them.
with_cached_dir() {
    local cache="$1" name="$2" make="$3"
    shift 3
    local dir="$cache/$name" fd
    mkdir -p "$cache"
    exec {fd}>"$cache/$name.lock"
    flock -x "$fd"
    if [ ! -f "$dir/.complete" ]; then
        rm -rf "$dir"
        mkdir -p "$dir"
        "$make" "$dir"
        touch "$dir/.complete"
    fi
    # Not atomic: another run may take the exclusive lock in between, but it
    # finds the directory complete and leaves it alone.
    flock -s "$fd"
    "$@" "$dir"
    exec {fd}>&-
}
