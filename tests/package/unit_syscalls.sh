#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The unit's system call filter and socket families against what the broker
# really does: the broker runs under strace with the unit's config file
# (metrics on), an echo worker and a client exchange requests on each
# socket family, /metrics and the status page are fetched, SIGHUP and
# SIGTERM come; every system call it made must be one that the unit's
# SystemCallFilter= lines allow, and every socket it opened of a family
# that RestrictAddressFamilies= names. (A call outside would fail with
# EPERM under systemd.) Exit 77 (skipped) without strace or
# systemd-analyze.
#   unit_syscalls.sh UNIT CONF BROKER WORKER CLIENT SCRATCH_DIR
set -euo pipefail
unit="$1"
conf="$2"
broker="$3"
worker="$4"
client="$5"
scratch="$6"
for tool in strace systemd-analyze; do
    command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed"; exit 77; }
done
rm -rf "$scratch"
mkdir -p "$scratch"

# A set's calls, the sets it names expanded.
expand() {
    local item
    while read -r item; do
        case "$item" in
        '' | '#'*) ;;
        @*) expand "$item" ;;
        *) echo "$item" ;;
        esac
    done < <(systemd-analyze syscall-filter "$1" | tail -n +2 | sed 's/^[[:space:]]*//')
}
allowed="$scratch/allowed"
: >"$allowed"
while read -r line; do
    value="${line#SystemCallFilter=}"
    if [ "${value#\~}" != "$value" ]; then
        denied="$(for w in ${value#\~}; do case "$w" in @*) expand "$w" ;; *) echo "$w" ;; esac; done | sort -u)"
        comm -23 "$allowed" <(echo "$denied") >"$allowed.new"
    else
        { cat "$allowed"; for w in $value; do case "$w" in @*) expand "$w" ;; *) echo "$w" ;; esac; done; } |
            sort -u >"$allowed.new"
    fi
    mv "$allowed.new" "$allowed"
done < <(grep '^SystemCallFilter=' "$unit")
[ -s "$allowed" ] || { echo "FAIL: $unit allows no system call" >&2; exit 1; }
families="$(sed -n 's/^RestrictAddressFamilies=//p' "$unit")"

trace="$scratch/trace"
log="$scratch/broker.log"
for socket in router server; do
    strace -f -qq -o "$trace.$socket" "$broker" --config "$conf" --socket "$socket" \
        --metrics 127.0.0.1:0 'tcp://127.0.0.1:*' >"$log.$socket" 2>&1 &
    tracer=$!
    deadline=$((SECONDS + 20))
    until grep -q 'metrics on http' "$log.$socket" && grep -q 'listening on' "$log.$socket"; do
        if [ "$SECONDS" -ge "$deadline" ] || ! kill -0 "$tracer" 2>/dev/null; then
            echo "FAIL: the broker did not start:" >&2
            cat "$log.$socket" >&2
            exit 1
        fi
        sleep 0.05
    done
    # The broker is the process that strace started: the trace's first line.
    pid="$(head -n 1 "$trace.$socket" | cut -d' ' -f1)"
    endpoint="$(sed -n 's/.*listening on //p' "$log.$socket" | head -n 1)"
    port="$(sed -n 's|.*metrics on http://127\.0\.0\.1:\([0-9]*\)/.*|\1|p' "$log.$socket" | head -n 1)"
    peer=dealer
    [ "$socket" = server ] && peer=client
    "$worker" --socket "$peer" "$endpoint" >"$scratch/worker.$socket" 2>&1 &
    wpid=$!
    "$client" --socket "$peer" --count 20 --retries 2 --summary "$endpoint"
    "$client" --socket "$peer" --mmi echo "$endpoint" >/dev/null
    for path in / /metrics /stats.json /healthz /readyz; do
        exec 3<>"/dev/tcp/127.0.0.1/$port"
        printf 'GET %s HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n' "$path" >&3
        status_line="$(head -n 1 <&3)"
        exec 3>&-
        case "$status_line" in "HTTP/1."?" 200"*) ;; *)
            echo "FAIL: GET $path answered '$status_line'" >&2
            exit 1
            ;;
        esac
    done
    kill -HUP "$pid"
    kill "$wpid"
    wait "$wpid" || true
    kill -TERM "$pid"
    wait "$tracer" || { echo "FAIL: the broker ended badly:" >&2; cat "$log.$socket" >&2; exit 1; }
done

failed=0
used="$(cat "$trace".* | sed -n 's/^[0-9]\{1,\} \{1,\}\([a-z_0-9]\{1,\}\)(.*/\1/p' | sort -u)"
[ -n "$used" ] || { echo "FAIL: strace recorded no system call" >&2; exit 1; }
outside="$(comm -23 <(echo "$used") "$allowed")"
if [ -n "$outside" ]; then
    echo "FAIL: the broker made system calls that $(basename "$unit") does not allow:" $outside >&2
    failed=1
fi
for family in $(cat "$trace".* | grep -oE '\bsocket\(AF_[A-Z0-9]+' | sed 's/socket(//' | sort -u); do
    case " $families " in *" $family "*) ;; *)
        echo "FAIL: the broker opened an $family socket, which $(basename "$unit") does not allow" >&2
        failed=1
        ;;
    esac
done
[ "$failed" = 0 ]
echo "$(echo "$used" | wc -l) system calls, all allowed by $(basename "$unit")"
