#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The Debian packages on a clean Debian 12: builds them from the tree with
# dpkg-buildpackage, installs them with apt into a Debian 12 root made with
# debootstrap, and there runs the installed broker (with the installed
# config file), echo worker and client on both socket families; then
# installs libquorvex-dev and builds the consumer application against it,
# through find_package(quorvex) and pkg-config.
#
# Needs root, debootstrap, dpkg-buildpackage and the Debian archive; exits
# 77 (skipped) without them. The archive is the one this machine's own apt
# sources name. The bare root is cached in QUORVEX_DEBOOTSTRAP_CACHE
# (default /var/cache/quorvex/debootstrap), so later runs copy it instead of
# bootstrapping again; a lock there lets runs on one machine share it.
# The packages are kept, per content of the tree, in QUORVEX_PACKAGE_CACHE
# (default: "packages" beside SCRATCH_DIR), where the image test finds them.
# Everything run in the root runs in a mount namespace of its own, so no
# mount can outlive the test.
#   debootstrap.sh SOURCE_DIR SCRATCH_DIR DEPS_PREFIX
set -euo pipefail
src="$(cd "$1" && pwd)"
mkdir -p "$2"
scratch="$(cd "$2" && pwd)"
deps="$3"
suite=bookworm
cache="${QUORVEX_DEBOOTSTRAP_CACHE:-/var/cache/quorvex/debootstrap}"
packages="${QUORVEX_PACKAGE_CACHE:-$(dirname "$scratch")/packages}"

skip() {
    echo "skipped: $*"
    exit 77
}
[ "$(id -u)" = 0 ] || skip "needs root"
for tool in debootstrap dpkg-buildpackage unshare chroot; do
    command -v "$tool" >/dev/null || skip "$tool is not installed"
done
. /etc/os-release
[ "${VERSION_CODENAME:-}" = "$suite" ] || skip "the packages are built on Debian 12 for Debian 12"

. "$(dirname "${BASH_SOURCE[0]}")/../../scripts/debian-root.sh"
mirror="$(debian_mirror)"
[ -n "$mirror" ] || skip "no Debian archive for $suite in this machine's apt sources"

# --- the packages ------------------------------------------------------------
rm -rf "$scratch"
mkdir -p "$scratch"
debian_packages "$src" "$deps" "$packages" "$scratch"
if command -v lintian >/dev/null; then
    echo "-- lintian"
    lintian --fail-on error --suppress-tags debug-file-with-no-debug-symbols \
        "$scratch"/quorvex_*.changes
fi

if command -v hardening-check >/dev/null; then
    # The programs and both libraries, the private libzmq among them, are
    # built with Debian's hardening flags (Control flow integrity, which
    # Debian 12 does not enable by default, aside).
    echo "-- hardening-check"
    for pkg in libquorvex0 quorvex-broker; do
        dpkg-deb -x "$(ls "$scratch/$pkg"_*.deb)" "$scratch/unpacked"
    done
    mapfile -t elves < <(find "$scratch/unpacked" -type f \( -name '*.so*' -o -path '*/usr/bin/*' \))
    hardening-check --nocfprotection --quiet "${elves[@]}"
fi

# --- a fresh root with the runtime packages --------------------------------
root="$scratch/root"
# Another run on this machine may be making or copying the cached root.
with_bare_root "$cache" "$root"
mkdir -p "$root/debs"
cp "$scratch"/*.deb "$root/debs/"
deb() { echo "/debs/$(basename "$(ls "$scratch/$1"_*.deb)")"; } # as the root sees it
in_root apt-get update -qq
echo "-- apt install libquorvex0 quorvex-broker"
DEBIAN_FRONTEND=noninteractive in_root apt-get install -y -qq --no-install-recommends \
    "$(deb libquorvex0)" "$(deb quorvex-broker)" >"$scratch/apt-runtime.log" 2>&1 \
    || { tail -30 "$scratch/apt-runtime.log"; exit 1; }
in_root quorvex_broker --version
# The installed unit, in a root that has only what the packages depend on
# (and systemd): every program it names must be there, and its sandbox must
# hold.
echo "-- systemd-analyze verify and security on the installed unit"
unit=/lib/systemd/system/quorvex-broker.service
in_root systemd-analyze verify --man=no "$unit"
in_root systemd-analyze security --offline=yes --threshold=20 "$unit" | tail -n 1
# The guides that the programs' help and man pages point to.
for guide in security.md operating.md redelivery.md README.md; do
    [ -f "$root/usr/share/doc/quorvex-broker/$guide" ] \
        || { echo "FAIL: quorvex-broker does not install /usr/share/doc/quorvex-broker/$guide" >&2; exit 1; }
done

# Broker, echo worker and client, each family: every reply must come back.
cat >"$root/families.sh" <<'SCRIPT'
set -eu
for family in "router dealer" "server client"; do
    set -- $family
    log="/tmp/broker-$1.log"
    quorvex_broker --config /etc/quorvex/broker.conf --metrics 127.0.0.1:0 \
        --socket "$1" 'tcp://127.0.0.1:*' >"$log" 2>&1 &
    broker=$!
    i=0
    until grep -q 'listening on' "$log"; do
        i=$((i + 1)); [ "$i" -lt 200 ] || { cat "$log"; exit 1; }
        sleep 0.05
    done
    endpoint="$(sed -n 's/.*listening on //p' "$log")"
    quorvex_echo_worker --socket "$2" "$endpoint" >"/tmp/worker-$1.log" 2>&1 &
    worker=$!
    status=0
    quorvex_client --socket "$2" --count 20 --retries 2 "$endpoint" || status=$?
    kill "$worker" "$broker"
    wait "$worker" "$broker" || true
    [ "$status" = 0 ] || { echo "FAIL: $1/$2 client exit $status"; cat "$log"; exit 1; }
    echo "$1/$2: every reply came back"
done
SCRIPT
echo "-- installed broker, echo worker and client"
in_root sh /families.sh

# --- the development package -------------------------------------------------
echo "-- apt install libquorvex-dev and the build tools, consumer build"
DEBIAN_FRONTEND=noninteractive in_root apt-get install -y -qq --no-install-recommends \
    "$(deb libquorvex-dev)" "${build_tools[@]}" >"$scratch/apt-dev.log" 2>&1 \
    || { tail -30 "$scratch/apt-dev.log"; exit 1; }
mkdir -p "$root/consumer"
cp "$src/tests/package/CMakeLists.txt" "$src/tests/package/consumer.cpp" "$root/consumer/"
cat >"$root/consumer.sh" <<'SCRIPT'
set -eu
cd /consumer
cmake -S . -B build >configure.log || { cat configure.log; exit 1; }
cmake --build build >build.log || { cat build.log; exit 1; }
./build/consumer
c++ -std=c++20 -o consumer-pc consumer.cpp $(pkg-config --cflags --libs quorvex)
./consumer-pc
SCRIPT
in_root sh /consumer.sh
rm -rf "$root"
echo "packages installed and working on a clean Debian $suite"
