#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Broker, workers and clients on separate hosts: every host is a network
# namespace with one veth link into a bridge that lives in a "switch"
# namespace of its own; the peers talk tcp across it. nftables rules on the
# bridge cut hosts off and drop packets at random, and the peers' own output
# (client replies and exit codes, broker and worker debug logs) tells what
# the protocol made of it.
#
#   tests/netns/run.sh --broker BIN --worker BIN --client BIN [--logs DIR]
#                      [--family router|server|both]
#
# Scenarios, on each socket family (both families run side by side, each in
# its own set of namespaces):
#   1. baseline: requests from the client host are served by both workers
#   2. worker 2 cut off while idle: the broker expires it, the rest serve,
#      mmi.service answers 200; after healing it registers again and serves
#   3. broker cut off from every worker for 12 s: the workers retry and
#      reconnect; after healing requests are served, no process restarted
#   4. 10 % loss on the client's and worker 1's links for 20 s: no reply ever
#      reaches the wrong client or carries the wrong body
#
# and, beside them in a set of namespaces of its own, three brokers: two
# worker hosts serve every broker, two client hosts spread over all three
# and retry after a timeout:
#   1. all up: the requests spread over all three (their debug logs count)
#   2. broker 3's host cut off while the clients send, then its process
#      killed: every request is answered, none later than its retries allow
#   3. a new broker process on that host, the cut healed: the workers
#      register with it within seconds and it serves again
#
# Needs root (namespaces, nftables); exits 77 when it cannot run at all.
# Namespace names carry this script's pid, and a trap removes every
# namespace and process the run made.
set -uo pipefail
export LC_ALL=C

SKIP=77
pfx="qvn$$"
broker_bin="" worker_bin="" client_bin="" logs="" families="router server"

usage() {
    echo "usage: $0 --broker BIN --worker BIN --client BIN [--logs DIR]" \
        "[--family router|server|both]" >&2
    exit 2
}
while [ $# -gt 0 ]; do
    case "$1" in
    --broker) broker_bin="$2"; shift 2 ;;
    --worker) worker_bin="$2"; shift 2 ;;
    --client) client_bin="$2"; shift 2 ;;
    --logs) logs="$2"; shift 2 ;;
    --family)
        case "$2" in
        router | server) families="$2" ;;
        both) families="router server" ;;
        *) usage ;;
        esac
        shift 2
        ;;
    *) usage ;;
    esac
done
[ -n "$broker_bin" ] && [ -n "$worker_bin" ] && [ -n "$client_bin" ] || usage
for b in "$broker_bin" "$worker_bin" "$client_bin"; do
    [ -x "$b" ] || { echo "netns: not an executable: $b" >&2; exit 2; }
done
[ -n "$logs" ] || logs="$(mktemp -d /tmp/quorvex-netns.XXXXXX)"
mkdir -p "$logs"
run="$logs/run.$$"
mkdir -p "$run"
: >"$run/pids" # "pid comm" of every process started, for the cleanup
: >"$run/netns" # every namespace made

skip() {
    echo "netns: SKIPPED: $*"
    exit "$SKIP"
}

now() { echo "$EPOCHREALTIME"; }
# Seconds from $1 to $2, one decimal.
secs() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", b - a }'; }
# True when $1 <= $2 - $3 <= $4 (times in seconds).
within() { awk -v lo="$1" -v t="$2" -v t0="$3" -v hi="$4" \
    'BEGIN { d = t - t0; exit !(d >= lo && d <= hi) }'; }

# ---------------------------------------------------------------- cleanup

stop_pid() { # pid comm: TERM, then KILL after 3 s, only if still ours
    local pid="$1" comm="$2" i
    [ -n "$comm" ] || return 0
    for i in $(seq 30); do
        [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = "$comm" ] || return 0
        [ "$i" = 1 ] && kill -TERM "$pid" 2>/dev/null
        [ "$(awk '{ print $3 }' "/proc/$pid/stat" 2>/dev/null)" = Z ] && return 0
        sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null
}

cleanup() {
    local pid comm ns
    for pid in ${family_pids:-}; do kill -TERM "$pid" 2>/dev/null; done
    while read -r pid comm; do stop_pid "$pid" "$comm"; done <"$run/pids"
    while read -r ns; do ip netns del "$ns" 2>/dev/null; done <"$run/netns"
    rm -rf "$run"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Namespaces of earlier runs of this script whose process is gone (a run
# that was killed outright could not clean up).
sweep_stale() {
    local ns pid
    for ns in $(ip netns list 2>/dev/null | awk '{ print $1 }'); do
        [[ "$ns" =~ ^qvn([0-9]+)[rsp][md]?- ]] || continue
        pid="${BASH_REMATCH[1]}"
        [ "$pid" = $$ ] && continue
        [ -d "/proc/$pid" ] && continue
        echo "netns: removing namespace $ns left by an earlier run"
        ip netns del "$ns" 2>/dev/null
    done
}

# ---------------------------------------------------------------- probe

loss_ok=1
probe() {
    [ "$(id -u)" = 0 ] ||
        skip "needs root to create network namespaces and nftables rules (uid $(id -u))"
    local c
    for c in ip nft perl awk timeout; do
        command -v "$c" >/dev/null || skip "needs '$c' (iproute2, nftables, perl, coreutils)"
    done
    perl -MTime::HiRes -e 1 2>/dev/null || skip "needs perl's Time::HiRes to time log lines"
    local p="${pfx}p-probe" err="$run/probe.err"
    ip netns add "$p" 2>"$err" || skip "'ip netns add' failed: $(cat "$err")"
    echo "$p" >>"$run/netns"
    ip -n "$p" link add br0 type bridge 2>"$err" ||
        skip "cannot create a bridge: $(cat "$err")"
    ip -n "$p" link add v0 type veth peer name v1 2>"$err" ||
        skip "cannot create a veth pair: $(cat "$err")"
    ip netns exec "$p" nft -f - 2>"$err" <<'EOF' ||
add table bridge qv
add chain bridge qv links { type filter hook forward priority 0; policy accept; }
add rule bridge qv links iifname "v0" oifname { "v1", "v0" } counter drop
add table inet qv
add counter inet qv replies
add chain inet qv tally { type filter hook output priority 0; policy accept; }
add rule inet qv tally oifname "v0" meta l4proto tcp meta length > 400 counter name "replies"
EOF
        skip "nftables cannot filter bridged traffic, so no partition is possible: $(cat "$err")"
    if ! ip netns exec "$p" nft add rule bridge qv links \
        iifname "v0" numgen random mod 10 == 0 counter drop 2>"$err"; then
        loss_ok=0
        echo "netns: WARNING: nftables has no 'numgen random' here ($(cat "$err")):" \
            "scenario 4 (packet loss) will be SKIPPED"
    fi
    ip netns del "$p"
}

# ---------------------------------------------------------------- one family

# Everything below runs in a subshell per family, so these globals are per
# family.
fam="" f="" net="" ep="" dir="" bsock="" psock="" failed=0

say() { echo "[$fam] $*"; }
bad() {
    echo "[$fam] FAIL: $*"
    failed=1
}
nsname() { echo "${pfx}${f}-$1"; }
in_ns() { # role command...
    local ns
    ns="$(nsname "$1")"
    shift
    ip netns exec "$ns" "$@"
}

# Starts a program in host $2 and sets the variable $1 to its pid; its
# output goes to $dir/$2.log (or $dir/$LOG.log), every line behind the time
# it was written.
start_proc() { # var role program args...
    local var="$1" role="$2"
    shift 2
    ip netns exec "$(nsname "$role")" "$@" \
        > >(perl -MTime::HiRes=time -ne 'BEGIN { $| = 1 } printf "%.3f %s", time, $_' \
            >"$dir/${LOG:-$role}.log") 2>&1 &
    local pid=$!
    echo "$pid $(basename "$1" | cut -c1-15)" >>"$run/pids"
    printf -v "$var" '%s' "$pid"
}

# Time of the $4th line of $1, written after time $3, that contains the text
# $2. Polls until it is there or $5 seconds have passed (status 1).
wait_line() { # file text after count timeout
    local end t
    end=$(awk -v n="$(now)" -v s="$5" 'BEGIN { printf "%.6f", n + s }')
    while :; do
        t=$(awk -v after="$3" -v text="$2" -v n="$4" \
            '$1 > after && index($0, text) { if (++c == n) { print $1; exit } }' "$1")
        [ -n "$t" ] && { echo "$t"; return 0; }
        within 0 "$(now)" "$end" 1000 && return 1
        sleep 0.1
    done
}

# Times at which the broker registered a worker from its READY, after time
# $1, from broker log $2 (default b). A HEARTBEAT from an identity the
# broker no longer knows (left over on a dead connection) logs "registering
# new worker" too, but is answered at once with DISCONNECT: such lines are
# not counted.
registrations() { # after [log]
    awk -v after="$1" '
        reg { if (!index($0, "quorvex broker disconnect worker")) print reg; reg = "" }
        $1 > after && index($0, "quorvex broker registering new worker") { reg = $1 }
    ' "$dir/${2:-b}.log"
}
wait_registrations() { # after count timeout [log]: prints the times
    local end out
    end=$(awk -v n="$(now)" -v s="$3" 'BEGIN { printf "%.6f", n + s }')
    while :; do
        out="$(registrations "$1" "${4:-b}")"
        if [ "$(printf '%s' "$out" | grep -c .)" -ge "$2" ]; then
            printf '%s\n' "$out" | head -n "$2"
            return 0
        fi
        within 0 "$(now)" "$end" 1000 && { printf '%s\n' "$out"; return 1; }
        sleep 0.1
    done
}

# Replaces the bridge's filter rules; no argument heals everything.
impair() {
    local rule
    {
        echo "flush chain bridge qv links"
        for rule in "$@"; do echo "add rule bridge qv links $rule"; done
    } | in_ns sw nft -f - || bad "nft rules not applied: $*"
}
dropped() { # packets dropped by the current rules
    in_ns sw nft list chain bridge qv links |
        awk '{ for (i = 1; i < NF; i++) if ($i == "packets") s += $(i + 1) } END { print s + 0 }'
}
# Reply packets a worker host has sent (tcp packets longer than any
# heartbeat or READY: only replies carry the long request bodies).
served() { # role
    in_ns "$1" nft list counter inet qv replies |
        awk '{ for (i = 1; i < NF; i++) if ($i == "packets") print $(i + 1) }'
}

# Runs one client in the client host; its output goes to $dir/$1.out. The
# client waits at most its reply timeout (--timeout, 2500 ms) for each of
# the 1 + --retries attempts of each request, so a run of N requests ends
# within N x attempts x timeout plus its start, connect and exit, which
# client_slack covers on a loaded machine (sanitizer builds included). A run
# is cut off only past that bound, so a cut-off run is a client that did not
# keep to its own timeout; the whole test has its own deadline besides.
client_slack=15
client() { # name args...
    local name="$1" n=1 retries=0 timeout_ms=2500 prev="" a limit rc
    shift
    for a in "$@"; do
        case "$prev" in
        --count) n="$a" ;;
        --retries) retries="$a" ;;
        --timeout) timeout_ms="$a" ;;
        esac
        prev="$a"
    done
    limit=$((n * (retries + 1) * timeout_ms / 1000 + 1 + client_slack))
    timeout -k 2 "$limit" ip netns exec "$(nsname c)" "$client_bin" --socket "$psock" \
        "$@" "$ep" >"$dir/$name.out" 2>&1
    rc=$?
    if [ "$rc" = 124 ] || [ "$rc" = 137 ]; then
        say "client $name ($n requests) overran its bound of $limit s and was cut off"
    fi
    return "$rc"
}
# "sent ok timeout wrong" from a client's summary line.
counts() { # name
    grep -a '^sent ' "$dir/$1.out" | tail -n 1 | tr -d , |
        awk '{ for (i = 1; i < NF; i++) v[$i] = $(i + 1)
               print v["sent"], v["ok"], v["timeout"], v["wrong"] }'
}

body_a="$(printf 'A%.0s' $(seq 450))"
body_b="$(printf 'B%.0s' $(seq 450))"

# Two clients at once, different bodies, $1 requests each: so that a request
# arrives while the other worker is busy. Status 0 when every reply came
# back right.
pair_round() { # count tag
    local pa pb ra rb ok=0
    client "$2-a" --count "$1" --body "$body_a" --summary &
    pa=$!
    client "$2-b" --count "$1" --body "$body_b" --frames 2 --summary &
    pb=$!
    wait "$pa"; ra=$?
    wait "$pb"; rb=$?
    [ "$ra" = 0 ] && [ "$rb" = 0 ] && ok=1
    if [ "$ok" = 0 ]; then
        say "clients of round $2: exit $ra, $rb: $(counts "$2-a") / $(counts "$2-b")"
        return 1
    fi
    return 0
}

# True once the tcp connections of the peers in hosts $@ to the broker have
# no unacknowledged segment and no retransmission backed off, all in one
# look; false when that has not happened within 30 s.
settle() { # role...
    local end r busy
    end=$(awk -v n="$(now)" 'BEGIN { printf "%.6f", n + 30 }')
    while :; do
        busy=0
        for r in "$@"; do
            in_ns "$r" ss -tniH state established '( sport = :5555 or dport = :5555 )' |
                grep -qE 'unacked:|backoff:' && busy=1
        done
        [ "$busy" = 0 ] && return 0
        within 0 "$(now)" "$end" 1000 && return 1
        sleep 0.1
    done
}

alive() { # var...: every named process still runs
    local v rc=0
    for v in "$@"; do
        kill -0 "${!v}" 2>/dev/null || { bad "$v (pid ${!v}) is gone"; rc=1; }
    done
    return "$rc"
}

setup_hosts() { # role:address... (the switch sw comes on its own)
    local r a spec
    for r in sw "$@"; do
        r="${r%%:*}"
        ip netns add "$(nsname "$r")" || return 1
        nsname "$r" >>"$run/netns"
        in_ns "$r" ip link set lo up || return 1
    done
    in_ns sw ip link add br0 type bridge || return 1
    in_ns sw ip link set br0 up || return 1
    for spec in "$@"; do
        a="${spec#*:}" r="${spec%%:*}"
        ip -n "$(nsname sw)" link add "to-$r" type veth peer name eth0 \
            netns "$(nsname "$r")" || return 1
        in_ns sw ip link set "to-$r" master br0 up || return 1
        in_ns "$r" ip addr add "$net.$a/24" dev eth0 || return 1
        in_ns "$r" ip link set eth0 up || return 1
    done
    in_ns sw nft -f - <<'EOF' || return 1
add table bridge qv
add chain bridge qv links { type filter hook forward priority 0; policy accept; }
EOF
    for spec in "$@"; do
        r="${spec%%:*}"
        [ "${r:0:1}" = w ] || continue
        in_ns "$r" nft -f - <<'EOF' || return 1
add table inet qv
add counter inet qv replies
add chain inet qv tally { type filter hook output priority 0; policy accept; }
add rule inet qv tally oifname "eth0" meta l4proto tcp meta length > 400 counter name "replies"
EOF
    done
}

# 1. Requests from the client host reach both workers and come back intact.
baseline() {
    local i w1 w2
    for i in 1 2 3 4 5; do
        pair_round 200 s1-$i || { bad "1: a baseline request failed"; return; }
        w1=$(served w1) w2=$(served w2)
        [ "$w1" -gt 0 ] && [ "$w2" -gt 0 ] && break
    done
    say "1 baseline: $i round(s) of 2 clients x 200 requests, every reply right;" \
        "reply packets from w1 $w1, w2 $w2"
    [ "$w1" -gt 0 ] && [ "$w2" -gt 0 ] || bad "1: not both workers served ($w1, $w2)"
}

# 2. Worker 2 is cut off while idle, then the cut heals.
cut_worker() {
    local t_cut t_exp t_retry t_conn t_heal t_reg before after i mmi
    t_cut=$(now)
    impair 'iifname "to-w2" counter drop' 'oifname "to-w2" counter drop'
    if t_exp=$(wait_line "$dir/b.log" "quorvex broker deleting expired worker" \
        "$t_cut" 1 16); then
        # An idle worker sends its heartbeat at the first wake-up after it
        # is due, and wakes at least every 2.5 s: its last message came at
        # most 5 s before the cut (2.5 s as a rule). Up to 2 s on top of
        # the upper bound are a loaded machine's delay in logging.
        say "2 cut w2: broker deleted it $(secs "$t_cut" "$t_exp") s after the cut" \
            "(protocol: expiry 7.5 s after its last message, which came at most 2.5 s" \
            "before the cut as a rule, 5 s at worst, purged at the next 2.5 s heartbeat pass)"
        within 2.4 "$t_exp" "$t_cut" 12 || bad "2: expiry outside 2.4-12 s"
    else
        bad "2: broker did not delete the cut-off worker within 16 s"
    fi
    client s2-mmi --mmi echo
    mmi="$(grep -a '^mmi.service' "$dir/s2-mmi.out")"
    [ "$mmi" = "mmi.service echo: 200" ] || bad "2: mmi answered '$mmi', not 200"
    pair_round 100 s2-cut || bad "2: requests failed while w2 was cut off"
    say "2 while cut: $mmi; 2 clients x 100 requests, every reply right (so none went to w2)"

    if t_retry=$(wait_line "$dir/w2.log" "worker disconnect from broker - retrying..." \
        "$t_cut" 1 12); then
        t_conn=$(wait_line "$dir/w2.log" "worker connect to" "$t_retry" 1 5) || t_conn=""
        say "2 w2 counted the broker lost $(secs "$t_cut" "$t_retry") s after the cut" \
            "(protocol: 3 silent 2.5 s waits after the last message) and reconnected" \
            "${t_conn:+$(secs "$t_cut" "$t_conn") s after the cut (protocol: about 10 s)}"
        within 4.5 "$t_retry" "$t_cut" 9.5 || bad "2: w2's retry outside 4.5-9.5 s"
        [ -n "$t_conn" ] || bad "2: w2 logged the retry but no reconnect within 5 s"
    else
        bad "2: w2 logged no retry within 12 s of the cut"
    fi

    before=$(served w2)
    after=$before
    t_heal=$(now)
    impair
    if t_reg=$(wait_registrations "$t_heal" 1 25); then
        say "2 healed: w2's READY registered $(secs "$t_heal" "$t_reg") s after healing" \
            "(waits for the next TCP SYN retransmission of its pending connect)"
    else
        bad "2: no worker registered within 25 s of healing"
    fi
    for i in 1 2 3 4 5 6; do
        pair_round 200 s2-heal-$i || { bad "2: requests failed after healing"; break; }
        after=$(served w2)
        [ "$after" -gt "$before" ] && break
    done
    if [ "$after" -gt "$before" ]; then
        say "2 w2 serves again: $((after - before)) reply packets in $i round(s)"
    else
        bad "2: w2 sent no reply after healing"
    fi
}

# 3. The broker is cut off from every worker for 12 s.
cut_broker() {
    local t_cut t_heal w t_retry t_conn regs t line n
    t_cut=$(now)
    impair 'iifname "to-b" oifname { "to-w1", "to-w2" } counter drop' \
        'iifname { "to-w1", "to-w2" } oifname "to-b" counter drop'
    while within 0 "$(now)" "$t_cut" 12; do sleep 0.1; done
    t_heal=$(now)
    impair
    for w in w1 w2; do
        t_retry=$(wait_line "$dir/$w.log" "worker disconnect from broker - retrying..." \
            "$t_cut" 1 0) || t_retry=""
        t_conn=""
        [ -n "$t_retry" ] &&
            { t_conn=$(wait_line "$dir/$w.log" "worker connect to" "$t_retry" 1 3) || t_conn=""; }
        if [ -z "$t_retry" ] || ! within 0 "$t_retry" "$t_cut" 12; then
            bad "3: $w logged no retry during the cut"
        elif [ -z "$t_conn" ]; then
            bad "3: $w logged the retry but no reconnect"
        else
            say "3 cut broker: $w retry after $(secs "$t_cut" "$t_retry") s," \
                "reconnect after $(secs "$t_cut" "$t_conn") s (protocol: 7.5 s, about 10 s)"
        fi
    done
    line=""
    n=0
    for t in $(awk -v a="$t_cut" -v b="$t_heal" \
        '$1 > a && $1 <= b && index($0, "quorvex broker deleting expired worker") { print $1 }' \
        "$dir/b.log"); do
        line="$line $(secs "$t_cut" "$t") s"
        n=$((n + 1))
    done
    say "3 broker deleted $n worker(s) during the cut, after$line (protocol: as in 2)"
    [ "$n" = 2 ] || bad "3: broker deleted $n workers during the cut, not 2"
    if regs=$(wait_registrations "$t_heal" 2 25); then
        line=""
        for t in $regs; do line="$line $(secs "$t_heal" "$t") s"; done
        say "3 healed: both workers registered again after$line"
    else
        bad "3: after healing only $(printf '%s' "$regs" | grep -c .) worker(s) registered within 25 s"
    fi
    client s3-next --count 5 --body "$body_a" || bad "3: the next requests after healing failed"
    say "3 next client after healing: $(grep -a '^sent ' "$dir/s3-next.out")"
    # What the workers had queued on their old connections arrives once
    # TCP retransmits it: HEARTBEATs from identities the broker has
    # forgotten, which it answers with DISCONNECT. It must go on serving.
    while within 0 "$(now)" "$t_heal" 5; do sleep 0.1; done
    n=$(awk -v after="$t_heal" '
        reg && index($0, "quorvex broker disconnect worker") { c++ }
        { reg = $1 > after && index($0, "quorvex broker registering new worker") }
        END { print c + 0 }' "$dir/b.log")
    client s3-later --count 5 --body "$body_b" ||
        bad "3: requests 5 s after healing failed (after $n messages from forgotten identities)"
    say "3 5 s after healing: $n message(s) from forgotten identities answered with" \
        "DISCONNECT; $(grep -a '^sent ' "$dir/s3-later.out")"
    alive B W1 W2 && say "3 broker and workers are the same processes (pids $B $W1 $W2)"
}

# 4. 10 % loss on the client's and worker 1's links for 20 s.
lossy_links() {
    if [ "$loss_ok" = 0 ]; then
        say "4 SKIPPED: nftables here has no 'numgen random'"
        return
    fi
    local t0 end drops pa pb s o t w tot_s=0 tot_o=0 tot_t=0 tot_w=0 runs=0 rc
    t0=$(now)
    end=$(awk -v n="$t0" 'BEGIN { printf "%.6f", n + 20 }')
    impair 'iifname "to-c" numgen random mod 10 == 0 counter drop' \
        'oifname "to-c" numgen random mod 10 == 0 counter drop' \
        'iifname "to-w1" numgen random mod 10 == 0 counter drop' \
        'oifname "to-w1" numgen random mod 10 == 0 counter drop'
    loss_loop() { # tag body frames
        local k=0
        while within 0 "$(now)" "$t0" 20; do
            k=$((k + 1))
            client "s4-$1-$k" --count 10 --body "$2" --frames "$3"
            echo "s4-$1-$k $?" >>"$dir/s4-$1.rc"
        done
    }
    : >"$dir/s4-a.rc"
    : >"$dir/s4-b.rc"
    loss_loop a "$body_a" 1 &
    pa=$!
    loss_loop b "$body_b" 3 &
    pb=$!
    wait "$pa" "$pb"
    drops=$(dropped)
    impair
    while read -r name rc; do
        runs=$((runs + 1))
        read -r s o t w <<<"$(counts "$name")"
        [ -n "${w:-}" ] || { bad "4: $name printed no summary (exit $rc)"; continue; }
        tot_s=$((tot_s + s)) tot_o=$((tot_o + o)) tot_t=$((tot_t + t)) tot_w=$((tot_w + w))
        case "$rc" in
        0 | 3) ;;
        4) bad "4: $name got a wrong reply: $(grep -a WRONG "$dir/$name.out" | head -n 1)" ;;
        *) bad "4: $name ended with exit $rc" ;;
        esac
    done < <(cat "$dir/s4-a.rc" "$dir/s4-b.rc")
    say "4 loss 10 % on c and w1 for $(secs "$t0" "$(now)") s: $runs client runs, sent $tot_s," \
        "ok $tot_o, timeout $tot_t, wrong $tot_w; nft dropped $drops packets"
    [ "$tot_w" = 0 ] || bad "4: $tot_w wrong replies"
    [ "$tot_o" -gt 0 ] || bad "4: no request was served under loss"
    # A segment lost just before the healing is sent again only when its
    # retransmission timer, backed off by the losses before, runs out; until
    # then nothing else passes on that connection. "After the loss" starts
    # once the broker's and worker 1's connections have nothing left
    # unacknowledged.
    t=$(now)
    if settle b w1; then
        say "4 healed: nothing unacknowledged on the broker's and w1's links after" \
            "$(secs "$t" "$(now)") s"
    else
        say "4 healed: still segments unacknowledged on the links after 30 s"
    fi
    client s4-after --count 20 --body "$body_b" || bad "4: requests failed after the loss ended"
    alive B W1 W2 >/dev/null
}

run_family() { # router|server subnet
    fam="$1"
    f="${1:0:1}"
    net="10.213.$2"
    ep="tcp://$net.1:5555"
    dir="$logs/$fam"
    rm -rf "$dir"
    mkdir -p "$dir"
    if [ "$fam" = router ]; then bsock=router psock=dealer; else bsock=server psock=client; fi

    setup_hosts b:1 w1:11 w2:12 c:21 || { bad "could not build the hosts"; return 1; }
    start_proc B b "$broker_bin" --socket "$bsock" --debug "$ep"
    wait_line "$dir/b.log" "listening on" 0 1 10 >/dev/null ||
        { bad "broker did not start: $(cat "$dir/b.log")"; return 1; }
    start_proc W1 w1 "$worker_bin" --socket "$psock" --debug "$ep"
    start_proc W2 w2 "$worker_bin" --socket "$psock" --debug "$ep"
    wait_registrations 0 2 15 >/dev/null ||
        { bad "the workers did not register within 15 s"; return 1; }
    say "hosts up: broker $net.1 ($bsock), workers $net.11 $net.12 and client $net.21" \
        "($psock), namespaces $(nsname '*')"

    baseline
    cut_worker
    cut_broker
    lossy_links

    alive B W1 W2 >/dev/null
    # Stopped and reaped here, by the shell that started them.
    local v
    for v in B W1 W2; do stop_pid "${!v}" "$(cat "/proc/${!v}/comm" 2>/dev/null)"; done
    wait
    if [ "$failed" = 0 ]; then say "PASS"; else say "FAILED (logs in $dir)"; fi
    return "$failed"
}

# ---------------------------------------------------------------- several brokers

# Three broker hosts b1 b2 b3; two worker hosts whose one worker process
# serves every broker; two client hosts whose clients spread their requests
# over every broker and retry after a timeout. Each request may take up to
# (retries + 1) x the timeout, so that is its bound, with several_slack_ms
# for a loaded machine's delay; a run of N requests is bounded by N times
# that plus its start and exit.
several_retries=2
several_timeout_ms=1000
several_slack_ms=1000
eps=""

# A client in host $1, spread over every broker; its output goes to
# $dir/$2.out.
sclient() { # host name count args...
    local host="$1" name="$2" n="$3" limit rc
    shift 3
    limit=$((n * (several_retries + 1) * several_timeout_ms / 1000 + 1 + client_slack))
    # shellcheck disable=SC2086
    timeout -k 2 "$limit" ip netns exec "$(nsname "$host")" "$client_bin" \
        --socket "$psock" --count "$n" --retries "$several_retries" \
        --timeout "$several_timeout_ms" "$@" $eps >"$dir/$name.out" 2>&1
    rc=$?
    if [ "$rc" = 124 ] || [ "$rc" = 137 ]; then
        say "client $name ($n requests) overran its bound of $limit s and was cut off"
    fi
    return "$rc"
}
# The longest request of client runs $@, in ms.
slowest() { # name...
    local n
    for n in "$@"; do cat "$dir/$n.out"; done |
        sed -n 's/^reply [0-9]*: ok (\([0-9.]*\) ms)$/\1/p' |
        awk '$1 > x { x = $1 } END { printf "%.1f", x + 0 }'
}
# Replies broker log $1 passed to clients after time $2 (up to $3).
replies_of() { # log after [before]
    awk -v a="$2" -v b="${3:-1e12}" \
        '$1 > a && $1 <= b && index($0, "quorvex broker reply to client") { c++ }
         END { print c + 0 }' "$dir/$1.log"
}

# Both client hosts at once, $1 requests each; status 0 when every reply
# came back right.
several_round() { # count tag [args...]
    local n="$1" tag="$2" pa pb ra rb
    shift 2
    sclient c1 "$tag-c1" "$n" --body "$body_a" "$@" &
    pa=$!
    sclient c2 "$tag-c2" "$n" --body "$body_b" --frames 2 "$@" &
    pb=$!
    wait "$pa"; ra=$?
    wait "$pb"; rb=$?
    [ "$ra" = 0 ] && [ "$rb" = 0 ] && return 0
    say "clients of $tag: exit $ra, $rb: $(counts "$tag-c1") / $(counts "$tag-c2")"
    return 1
}

# 1. All three brokers up: the requests of both client hosts spread over them.
several_up() {
    local t0 t1 n1 n2 n3
    t0=$(now)
    several_round 150 m1 --summary || bad "1: a request failed with every broker up"
    t1=$(now)
    n1=$(replies_of b1 "$t0" "$t1") n2=$(replies_of b2 "$t0" "$t1") n3=$(replies_of b3 "$t0" "$t1")
    say "1 all up: 2 clients x 150 requests, every reply right; replies per broker" \
        "(their debug logs): b1 $n1, b2 $n2, b3 $n3"
    [ "$n1" -gt 0 ] && [ "$n2" -gt 0 ] && [ "$n3" -gt 0 ] ||
        bad "1: not every broker served ($n1, $n2, $n3)"
}

# 2. Broker host b3 cut off while both clients send, then its process
# killed: every request is answered, by a retry when its first attempt was
# lost with b3, and none takes longer than its retries allow.
several_cut() {
    local pa pb ra rb t_cut worst bound lost
    # 40 requests 100 ms apart: b3 is cut while both runs are under way, and
    # one request of every three goes to it until it is found gone.
    sclient c1 m2-c1 40 --interval 100 --body "$body_a" &
    pa=$!
    sclient c2 m2-c2 40 --interval 100 --body "$body_b" --frames 2 &
    pb=$!
    sleep 1
    t_cut=$(now)
    impair 'iifname "to-b3" counter drop' 'oifname "to-b3" counter drop'
    kill -KILL "$B3" 2>/dev/null
    wait "$pa"; ra=$?
    wait "$pb"; rb=$?
    worst=$(slowest m2-c1 m2-c2)
    bound=$(((several_retries + 1) * several_timeout_ms + several_slack_ms))
    lost=$(cat "$dir/m2-c1.out" "$dir/m2-c2.out" | grep -c 'E: client timeout')
    say "2 b3 cut off $(secs "$t_cut" "$(now)") s ago and killed: $(counts m2-c1) /" \
        "$(counts m2-c2); $lost attempt(s) timed out and were retried; slowest request" \
        "$worst ms (bound: $((several_retries + 1)) attempts x $several_timeout_ms ms," \
        "+ $several_slack_ms ms for a loaded machine)"
    [ "$ra" = 0 ] && [ "$rb" = 0 ] || bad "2: clients exited $ra, $rb while b3 was cut off"
    [ "$lost" -gt 0 ] || bad "2: no attempt was lost with b3, so the retries went untried"
    awk -v w="$worst" -v b="$bound" 'BEGIN { exit !(w <= b) }' ||
        bad "2: a request took $worst ms, more than its retries allow"
    several_round 50 m2-after --summary || bad "2: requests failed with b3 down"
}

# 3. A new broker process on b3, then the cut healed: the workers register
# with it and clients use it again.
several_back() {
    local t_heal regs line t n1 n2 n3 t0
    LOG=b3-restarted start_proc B3 b3 "$broker_bin" --socket "$bsock" --debug "$ep3"
    wait_line "$dir/b3-restarted.log" "listening on" 0 1 10 >/dev/null ||
        bad "3: the new broker on b3 did not start"
    t_heal=$(now)
    impair
    # Each worker registers by one of three ways: its pending connect to b3,
    # with its READY queued, is started afresh every 2 s (its
    # ZMQ_CONNECT_TIMEOUT); or its old connection, now reset by b3, makes
    # the new broker answer its next heartbeat (2.5 s) with DISCONNECT, and
    # it reconnects; or its own reconnect, 10 s after b3 fell silent, comes
    # first. At worst the last, 10 s after the cut, which came before the
    # heal, plus a 2 s connect retry and 2 s for a loaded machine: 14 s.
    if regs=$(wait_registrations "$t_heal" 2 14 b3-restarted); then
        line=""
        for t in $regs; do line="$line $(secs "$t_heal" "$t") s"; done
        say "3 healed: both workers registered with the new b3 after$line" \
            "(protocol: a 2 s connect retry or a 2.5 s heartbeat, 12 s at worst)"
    else
        bad "3: only $(printf '%s' "$regs" | grep -c .) worker(s) registered with the new b3 within 14 s"
    fi
    t0=$(now)
    several_round 150 m3 --summary || bad "3: requests failed after b3 came back"
    n1=$(replies_of b1 "$t0") n2=$(replies_of b2 "$t0") n3=$(replies_of b3-restarted "$t0")
    say "3 used again $(secs "$t_heal" "$t0") s after healing: replies per broker" \
        "b1 $n1, b2 $n2, b3 $n3"
    [ "$n3" -gt 0 ] || bad "3: the new b3 served nothing"
}

run_several() { # router|server subnet
    fam="$1 x3"
    f="${1:0:1}m"
    net="10.213.$2"
    ep1="tcp://$net.1:5555" ep2="tcp://$net.2:5555" ep3="tcp://$net.3:5555"
    eps="$ep1 $ep2 $ep3"
    dir="$logs/$1-several"
    rm -rf "$dir"
    mkdir -p "$dir"
    if [ "$1" = router ]; then bsock=router psock=dealer; else bsock=server psock=client; fi

    setup_hosts b1:1 b2:2 b3:3 w1:11 w2:12 c1:21 c2:22 ||
        { bad "could not build the hosts"; return 1; }
    local i
    for i in 1 2 3; do
        local v="B$i" e="ep$i"
        start_proc "$v" "b$i" "$broker_bin" --socket "$bsock" --debug "${!e}"
    done
    for i in 1 2 3; do
        wait_line "$dir/b$i.log" "listening on" 0 1 10 >/dev/null ||
            { bad "broker b$i did not start: $(cat "$dir/b$i.log")"; return 1; }
    done
    # shellcheck disable=SC2086
    start_proc W1 w1 "$worker_bin" --socket "$psock" --debug $eps
    # shellcheck disable=SC2086
    start_proc W2 w2 "$worker_bin" --socket "$psock" --debug $eps
    for i in 1 2 3; do
        wait_registrations 0 2 15 "b$i" >/dev/null ||
            { bad "the workers did not register with b$i within 15 s"; return 1; }
    done
    say "hosts up: brokers $net.1-3 ($bsock), workers $net.11 $net.12 on all three," \
        "clients $net.21 $net.22 ($psock) spread over all three"

    several_up
    several_cut
    several_back

    alive B1 B2 B3 W1 W2 >/dev/null
    local v
    for v in B1 B2 B3 W1 W2; do stop_pid "${!v}" "$(cat "/proc/${!v}/comm" 2>/dev/null)"; done
    wait
    if [ "$failed" = 0 ]; then say "PASS"; else say "FAILED (logs in $dir)"; fi
    return "$failed"
}

# Sourced by another scenario's script (dns.sh): the helpers only.
if [ "${QV_NETNS_LIB:-}" = 1 ]; then return 0; fi

# ---------------------------------------------------------------- main

probe
sweep_stale
family_pids=""
i=0
for fam in $families; do
    i=$((i + 1))
    run_family "$fam" "$i" &
    family_pids="$family_pids $!"
    run_several "$fam" "$((i + 10))" &
    family_pids="$family_pids $!"
done
# Everything stops at this deadline, well inside ctest's timeout, so that
# the cleanup still runs when something hangs.
deadline=$(awk -v n="$(now)" 'BEGIN { printf "%.6f", n + 270 }')
status=0
for pid in $family_pids; do
    while kill -0 "$pid" 2>/dev/null && ! within 0 "$(now)" "$deadline" 1000; do
        sleep 0.5
    done
    if kill -0 "$pid" 2>/dev/null; then
        echo "netns: FAILED: still running after 270 s; stopping"
        exit 1
    fi
    wait "$pid" || status=1
done
family_pids=""
if [ "$status" = 0 ]; then
    echo "netns: all scenarios passed ($families)"
else
    echo "netns: FAILED; logs in $logs"
fi
exit "$status"
