#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Brokers on hosts of their own, found through DNS: a DNS host runs dnsmasq
# with a name whose A records the script rewrites, three broker hosts run a
# broker each, a worker host runs one quorvex_echo_worker and a client host
# one quorvex_client, both given only dns://brokers.test:5555 and the DNS
# server. The client sends a request every 100 ms (with retries) the whole
# time, while:
#   1. the name lists b1 and b2: the worker registers with both, not b3
#   2. b3 is added: the worker registers there and the client uses it within
#      seconds
#   3. b1 and b2 leave the name (their processes keep running): the worker
#      leaves them, and once the client has taken the change in, neither
#      broker hears from it again
#   4. the name stops resolving: both keep b3, and the client's requests go
#      on being answered
# and at the end every request of the client has been answered.
#
#   tests/netns/dns.sh --broker BIN --worker BIN --client BIN [--logs DIR]
#                      [--family router|server|both]
#
# Needs root (namespaces) and dnsmasq; exits 77 when it cannot run. The
# hosts, their cleanup and the log helpers are run.sh's.
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
dnsmasq_bin="$(command -v dnsmasq || echo /usr/sbin/dnsmasq)"
if [ ! -x "$dnsmasq_bin" ]; then
    echo "netns: SKIPPED: needs dnsmasq (dnsmasq-base, scripts/setup.sh test)"
    exit 77
fi
# shellcheck source=run.sh
QV_NETNS_LIB=1 source "$here/run.sh" "$@"

interval_ms=500

# The name's A records: the brokers $@ (none: the name is gone).
records() { # b...
    local b
    for b in "$@"; do echo "$net.${b#b} brokers.test"; done >"$dir/hosts.new"
    mv "$dir/hosts.new" "$dir/hosts/names"
}

# Lines of log $1 after time $2 that contain $3.
lines_after() { # log after text
    awk -v a="$2" -v t="$3" '$1 > a && index($0, t) { c++ } END { print c + 0 }' \
        "$dir/$1.log"
}

run_dns() { # router|server subnet
    fam="$1 dns"
    f="${1:0:1}d"
    net="10.214.$2"
    dir="$logs/$1-dns"
    rm -rf "$dir"
    mkdir -p "$dir/hosts"
    if [ "$1" = router ]; then bsock=router psock=dealer; else bsock=server psock=client; fi
    local form="dns://brokers.test:5555" dns=(--dns-server "$net.53" --dns-interval "$interval_ms")
    local i t0 t_add t_reg t_left t_gone n rc

    setup_hosts dns:53 b1:1 b2:2 b3:3 w1:11 c1:21 ||
        { bad "could not build the hosts"; return 1; }
    records b1 b2
    start_proc D dns "$dnsmasq_bin" -k --conf-file=/dev/null --no-resolv --no-hosts \
        --bind-interfaces --listen-address="$net.53" --port=53 --hostsdir="$dir/hosts" \
        --local=/test/ --local-ttl=0 --pid-file= --user=root --log-facility=-
    wait_line "$dir/dns.log" "started" 0 1 10 >/dev/null ||
        { bad "dnsmasq did not start: $(cat "$dir/dns.log")"; return 1; }
    for i in 1 2 3; do
        start_proc "B$i" "b$i" "$broker_bin" --socket "$bsock" --debug "tcp://$net.$i:5555"
    done
    for i in 1 2 3; do
        wait_line "$dir/b$i.log" "listening on" 0 1 10 >/dev/null ||
            { bad "broker b$i did not start: $(cat "$dir/b$i.log")"; return 1; }
    done
    start_proc W1 w1 "$worker_bin" --socket "$psock" "${dns[@]}" "$form"
    for i in 1 2; do
        wait_registrations 0 1 10 "b$i" >/dev/null ||
            { bad "1: the worker did not register with b$i within 10 s"; return 1; }
    done
    # 250 requests 100 ms apart: 25 s, longer than the steps below.
    start_proc C1 c1 timeout -k 2 200 "$client_bin" --socket "$psock" "${dns[@]}" \
        --count 250 --interval 100 --retries 3 --timeout 1000 --summary "$form"
    sleep 2
    n=$(registrations 0 b3 | grep -c .)
    say "1 name lists b1 b2: the worker registered with both, with b3 $n time(s)"
    [ "$n" = 0 ] || bad "1: the worker registered with b3, which the name does not list"

    t_add=$(now)
    records b1 b2 b3
    if t_reg=$(wait_registrations "$t_add" 1 5 b3); then
        say "2 b3 added: the worker registered there $(secs "$t_add" "$t_reg") s later" \
            "(re-resolved every $interval_ms ms)"
    else
        bad "2: the worker did not register with b3 within 5 s"
    fi
    if wait_line "$dir/b3.log" "quorvex broker reply to client" "$t_add" 1 5 >/dev/null; then
        say "2 the client's requests reach b3"
    else
        bad "2: the client sent nothing to b3 within 5 s"
    fi

    t0=$(now)
    records b3
    wait_line "$dir/w1.log" "worker group leaves tcp://$net.2:5555" "$t0" 1 5 >/dev/null ||
        bad "3: the worker did not leave b2 within 5 s"
    if t_left=$(wait_line "$dir/c1.log" "client leaves tcp://$net.2:5555" "$t0" 1 5); then
        sleep 3
        n=$(($(lines_after b1 "$t_left" "quorvex broker process client") +
            $(lines_after b2 "$t_left" "quorvex broker process client")))
        say "3 b1 b2 left: the client took it in $(secs "$t0" "$t_left") s later;" \
            "messages from it at b1 and b2 since: $n"
        [ "$n" = 0 ] || bad "3: the client still sent to b1 or b2 after leaving them"
        [ "$(lines_after b3 "$t_left" "quorvex broker reply to client")" -gt 0 ] ||
            bad "3: b3 served nothing after b1 and b2 left"
    else
        bad "3: the client did not leave b2 within 5 s"
    fi

    t_gone=$(now)
    records
    wait_line "$dir/w1.log" "broker set cannot resolve" "$t_gone" 1 5 >/dev/null ||
        bad "4: the worker logged no failure to resolve within 5 s"
    sleep 3
    n=$(lines_after b3 "$t_gone" "quorvex broker reply to client")
    say "4 the name is gone: replies by b3 since $n; the worker $(
        lines_after w1 "$t_gone" "worker group leaves" | sed 's/^0$/left nothing/')"
    [ "$n" -gt 0 ] || bad "4: b3 stopped serving when the name went"
    [ "$(lines_after w1 "$t_gone" "worker group leaves")" = 0 ] ||
        bad "4: the worker left a broker when the name stopped resolving"

    wait "$C1"
    rc=$?
    say "client: exit $rc, $(grep -a ' sent ' "$dir/c1.log" | tail -n 1 | cut -d' ' -f2-)"
    [ "$rc" = 0 ] || bad "the client's requests were not all answered (exit $rc)"

    alive B1 B2 B3 W1 D >/dev/null
    local v
    for v in B1 B2 B3 W1 D; do stop_pid "${!v}" "$(cat "/proc/${!v}/comm" 2>/dev/null)"; done
    wait
    if [ "$failed" = 0 ]; then say "PASS"; else say "FAILED (logs in $dir)"; fi
    return "$failed"
}

probe
sweep_stale
family_pids=""
i=0
for fam in $families; do
    i=$((i + 1))
    run_dns "$fam" "$i" &
    family_pids="$family_pids $!"
done
status=0
for pid in $family_pids; do
    wait "$pid" || status=1
done
family_pids=""
if [ "$status" = 0 ]; then
    echo "netns dns: all scenarios passed ($families)"
else
    echo "netns dns: FAILED; logs in $logs"
fi
exit "$status"
