#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The broker's shipped config file and its signals:
# - dist/broker.conf has a line for every flag that `quorvex_broker --help`
#   lists (so a new flag needs its line);
# - the broker reads it, and the command line wins over it;
# - SIGHUP is logged at info level and leaves the broker running; SIGTERM
#   ends it with status 0.
#   broker_config.sh BROKER CONF SCRATCH_DIR
set -euo pipefail
broker="$1"
conf="$2"
scratch="$3"
rm -rf "$scratch"
mkdir -p "$scratch"

missing=()
while read -r flag; do
    case "$flag" in help | version | config) continue ;; esac
    grep -qE "^$flag[[:space:]]*=" "$conf" || missing+=("$flag")
done < <("$broker" --help | grep -oE '^  --[a-z0-9-]+' | sed 's/^  --//')
grep -qE '^ENDPOINT[[:space:]]*=' "$conf" || missing+=(ENDPOINT)
if [ "${#missing[@]}" -gt 0 ]; then
    echo "FAIL: $conf sets no value for: ${missing[*]}" >&2
    exit 1
fi

# The file's endpoint and metrics port are fixed ones; the command line
# replaces both with ports the OS picks, and sets one limit beyond the file.
log="$scratch/broker.log"
"$broker" --config "$conf" --metrics 127.0.0.1:0 --max-frames 7 --debug \
    'tcp://127.0.0.1:*' >"$log" 2>&1 &
pid=$!
cleanup() { kill "$pid" 2>/dev/null || true; }
trap cleanup EXIT
wait_for() { # pattern, seconds
    local deadline=$((SECONDS + $2))
    until grep -q "$1" "$log"; do
        if [ "$SECONDS" -ge "$deadline" ] || ! kill -0 "$pid" 2>/dev/null; then
            echo "FAIL: no '$1' in the broker's output:" >&2
            cat "$log" >&2
            exit 1
        fi
        sleep 0.05
    done
}
wait_for 'broker with ROUTER starting' 10
if grep -q 'listening on tcp://127.0.0.1:5555$' "$log" || grep -q ':9555/' "$log"; then
    echo "FAIL: the file's endpoint won over the command line's:" >&2
    cat "$log" >&2
    exit 1
fi
grep -q 'listening on tcp://127.0.0.1:[0-9]' "$log"

kill -HUP "$pid"
wait_for ' I: quorvex_broker: SIGHUP' 10
kill -HUP "$pid"
sleep 0.2 # a second SIGHUP, then: still running?
if ! kill -0 "$pid" 2>/dev/null; then
    echo "FAIL: SIGHUP ended the broker" >&2
    cat "$log" >&2
    exit 1
fi
kill -TERM "$pid"
status=0
wait "$pid" || status=$?
trap - EXIT
if [ "$status" != 0 ]; then
    echo "FAIL: the broker ended with status $status after SIGTERM" >&2
    cat "$log" >&2
    exit 1
fi
echo "config read, command line wins, SIGHUP survived, SIGTERM exit 0"
