#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# scripts/setup.sh against stand-ins for apt-get, dpkg-query and sudo that
# write down what they are asked and report every package missing:
# - `setup.sh demo` installs what the library and the demo need and none of
#   the tests' packages and tools; `setup.sh test` installs those too;
# - every apt-get that installs waits for dpkg's lock (DPkg::Lock::Timeout),
#   and `apt-get update`, which does not, is tried again while another apt
#   holds the lists' lock;
# - an unknown mode is refused with status 2.
# The stand-in refuses `apt-get source`, so setup stops before it builds
# libzmq; nothing on the machine is installed or changed. setup.sh adds
# source entries to /etc/apt when the machine has none, so without them
# this test exits 77 (skipped).
#   setup_script_test.sh SOURCE_DIR SCRATCH_DIR
set -euo pipefail
src="$1"
scratch="$2"
rm -rf "$scratch"
mkdir -p "$scratch/bin"
. "$src/scripts/common.sh"
if ! have_deb_src; then
    echo "skipped: this machine's apt has no source entries"
    exit 77
fi

cat >"$scratch/bin/apt-get" <<'STUB'
#!/bin/sh
echo "$*" >>"$STUB_LOG"
case " $* " in
*" update "*)
    # The first update finds the lists locked by another apt.
    if [ ! -f "$STUB_LOG.locked-once" ]; then
        touch "$STUB_LOG.locked-once"
        echo "E: Could not get lock /var/lib/apt/lists/lock. It is held by process 1 (apt-get)" >&2
        exit 100
    fi
    ;;
*" source "*) echo "stand-in: no sources here" >&2; exit 1 ;;
esac
exit 0
STUB
printf '#!/bin/sh\nexit 1\n' >"$scratch/bin/dpkg-query"
printf '#!/bin/sh\nexec "$@"\n' >"$scratch/bin/sudo"
chmod +x "$scratch/bin/"*

failed=0
fail() { echo "FAIL: $*" >&2; failed=1; }
run_setup() { # mode; leaves the log in $scratch/$mode.log
    local log="$scratch/$1.log" status=0
    STUB_LOG="$log" PATH="$scratch/bin:$PATH" QUORVEX_DEPS_PREFIX="$scratch/prefix-$1" \
        bash "$src/scripts/setup.sh" "$1" >"$scratch/$1.out" 2>&1 || status=$?
    if [ "$status" = 0 ] || ! grep -q 'stand-in: no sources here' "$scratch/$1.out"; then
        fail "setup.sh $1 did not get as far as the libzmq source (status $status):"
        cat "$scratch/$1.out" >&2
    fi
}
installs() { grep -E '(^| )install ' "$scratch/$1.log" || true; }

demo_only=(cppzmq-dev libsodium-dev libcli11-dev libcpp-httplib-dev libtoml11-dev libsqlite3-dev cmake dpkg-dev)
tests_only=(googletest libbenchmark-dev chromium prometheus debootstrap lintian valgrind faketime)
run_setup demo
run_setup test
for p in "${demo_only[@]}"; do
    installs demo | grep -qw -- "$p" || fail "setup.sh demo does not install $p"
    installs test | grep -qw -- "$p" || fail "setup.sh test does not install $p"
done
for p in "${tests_only[@]}"; do
    installs demo | grep -qw -- "$p" && fail "setup.sh demo installs $p, which only the tests need"
    installs test | grep -qw -- "$p" || fail "setup.sh test does not install $p"
done
for mode in demo test; do
    if installs "$mode" | grep -v -- '-o DPkg::Lock::Timeout=[1-9]' | grep -q .; then
        fail "setup.sh $mode installs without waiting for dpkg's lock:"
        installs "$mode" | grep -v -- '-o DPkg::Lock::Timeout=' >&2
    fi
    [ "$(grep -c ' update' "$scratch/$mode.log")" -ge 2 ] && grep -q 'waiting for the apt' "$scratch/$mode.out" \
        || fail "setup.sh $mode did not try update again while the lists were locked"
done

status=0
PATH="$scratch/bin:$PATH" STUB_LOG="$scratch/bad.log" bash "$src/scripts/setup.sh" frob \
    >"$scratch/bad.out" 2>&1 || status=$?
[ "$status" = 2 ] || fail "setup.sh frob exits $status, not 2"
[ ! -s "$scratch/bad.log" ] || fail "setup.sh frob ran apt-get"

[ "$failed" = 0 ]
echo "demo installs only its packages, test all; apt waits for the locks"
