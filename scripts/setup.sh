#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs what quorvex needs on Debian 12: compilers and tools from Debian's
# archive, and libzmq 4.3.4 built from Debian's own source package with the
# draft API (SERVER/CLIENT sockets, routing ids, zmq_poller_*), which Debian's
# binary libzmq5 leaves out, with the fixes in scripts/libzmq-patches/.
# Safe to run again: it installs only what is missing and builds libzmq only
# when the prefix does not hold this version with these patches and flags.
# An apt or dpkg that holds Debian's package lock is waited for (10 min).
#
#   scripts/setup.sh [test]     everything: build, tests, packages, tools
#   scripts/setup.sh demo       only what the library and the demo need
#   QUORVEX_DEPS_PREFIX=DIR scripts/setup.sh ...
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
. "$here/common.sh"
mode="${1:-test}"
case "$mode" in demo | test) ;; *)
    echo "usage: scripts/setup.sh [demo|test]" >&2
    exit 2
    ;;
esac
prefix="$(quorvex_deps_prefix)"
patches=("$here"/libzmq-patches/*.patch)
# libzmq is built with Debian's hardening flags, those the packages are
# built with (debian/rules); without the path-mapping flags, which name the
# build's temporary directory.
build_flags() {
    DEB_BUILD_MAINT_OPTIONS="hardening=+all reproducible=-fixfilepath,-fixdebugpath" \
        dpkg-buildflags --get "$1"
}

sudo_cmd=()
if [ "$(id -u)" != 0 ]; then sudo_cmd=(sudo); fi

# The library, the example programs and the libzmq build.
packages=(
    build-essential cmake pkg-config dpkg-dev patch
    cppzmq-dev libsodium-dev libcli11-dev libcpp-httplib-dev libtoml11-dev
    libsqlite3-dev
)
tools=()
if [ "$mode" = test ]; then
    packages+=(
        googletest libgtest-dev libbenchmark-dev
        clang libclang-rt-14-dev
        iproute2 nftables perl coreutils faketime
        # The DNS server of the broker-set tests (the binary, no service).
        dnsmasq-base
        # scripts/bench-callgrind.sh
        valgrind
        # The Debian packages, their man pages and test, the API reference,
        # and systemd-analyze and strace for the broker's unit.
        debhelper devscripts lintian debootstrap help2man doxygen systemd strace
        # The Kubernetes manifests' test reads them.
        python3-yaml
    )
    # Programs the broker's metrics tests run (promtool, a Prometheus
    # server, headless Chromium); installed without their recommendations,
    # which would bring exporters that listen on the network.
    tools=(prometheus chromium)
    # The broker's image: assembled with buildah, run with podman (runc for
    # the machines where crun refuses the cgroup hierarchy); their
    # recommendations are for rootless use, which the test does not need.
    tools+=(buildah podman runc)
fi

missing_of() {
    local p
    for p in "$@"; do
        if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
            echo "$p"
        fi
    done
}
mapfile -t missing < <(missing_of "${packages[@]}")
mapfile -t missing_tools < <(missing_of "${tools[@]}")

# Another apt (an unattended upgrade, a second setup) may hold dpkg's lock
# or that of the package lists: wait for it, up to ten minutes, rather than
# fail at once. apt-get waits for dpkg's lock itself; `apt-get update` does
# not wait for the lists' lock, so it is tried again.
lock_wait=600
apt_get=(apt-get -o DPkg::Lock::Timeout="$lock_wait")
updated=0
apt_update() {
    [ "$updated" = 0 ] || return 0
    local deadline=$((SECONDS + lock_wait)) out status said=0
    until out="$("${sudo_cmd[@]}" "${apt_get[@]}" update -qq 2>&1)"; do
        status=$?
        if ! grep -q 'Could not get lock' <<<"$out" || [ "$SECONDS" -ge "$deadline" ]; then
            printf '%s\n' "$out" >&2
            return "$status"
        fi
        if [ "$said" = 0 ]; then
            echo "setup: waiting for the apt that holds the package lists' lock"
            said=1
        fi
        sleep 2
    done
    [ -z "$out" ] || printf '%s\n' "$out"
    updated=1
}

if [ "${#missing[@]}" -gt 0 ]; then
    echo "setup: installing ${missing[*]}"
    apt_update
    DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" "${apt_get[@]}" install -y -qq "${missing[@]}"
fi
if [ "${#missing_tools[@]}" -gt 0 ]; then
    echo "setup: installing ${missing_tools[*]}"
    apt_update
    DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" "${apt_get[@]}" install -y -qq \
        --no-install-recommends "${missing_tools[@]}"
fi

cflags="$(build_flags CFLAGS) $(build_flags CPPFLAGS)"
cxxflags="$(build_flags CXXFLAGS) $(build_flags CPPFLAGS)"
ldflags="$(build_flags LDFLAGS)"
# The stamp names the patches' content and the flags: a changed or new patch,
# or other flags, rebuild.
build_hash="$(cat "${patches[@]}" <(printf '%s\n' "$cflags" "$cxxflags" "$ldflags") |
    sha256sum | cut -c1-16)"
stamp="$prefix/.libzmq-$QUORVEX_ZMQ_VERSION-drafts-$build_hash"
if [ -f "$stamp" ]; then
    echo "setup: draft-enabled libzmq $QUORVEX_ZMQ_VERSION already in $prefix"
    exit 0
fi

# Source entries are derived from the machine's own Debian entries, so no
# file of the project names an archive host.
if ! have_deb_src; then
    . /etc/os-release
    out="$(mktemp)"
    for f in /etc/apt/sources.list.d/*.sources; do
        [ -f "$f" ] || continue
        # Keep the deb822 stanzas whose suites belong to this Debian release.
        awk -v codename="$VERSION_CODENAME" '
            BEGIN { RS = ""; ORS = "\n\n" }
            $0 ~ ("Suites:[^\n]*" codename) && $0 ~ /Types:[^\n]*deb/ {
                sub(/Types:[^\n]*/, "Types: deb-src"); print
            }' "$f" >>"$out"
    done
    if [ -f /etc/apt/sources.list ]; then
        sed -n 's/^deb \(.*\)/deb-src \1/p' /etc/apt/sources.list >"$out.list"
        if [ -s "$out.list" ]; then
            "${sudo_cmd[@]}" cp "$out.list" /etc/apt/sources.list.d/quorvex-deb-src.list
        fi
        rm -f "$out.list"
    fi
    if [ -s "$out" ]; then
        "${sudo_cmd[@]}" cp "$out" /etc/apt/sources.list.d/quorvex-deb-src.sources
    fi
    rm -f "$out"
    updated=0
fi
apt_update

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
echo "setup: building libzmq $QUORVEX_ZMQ_VERSION with the draft API into $prefix"
(
    cd "$work"
    apt-get source --download-only -qq zeromq3
    dsc="$(ls zeromq3_"$QUORVEX_ZMQ_VERSION"*.dsc 2>/dev/null | head -1)"
    if [ -z "$dsc" ]; then
        echo "setup: Debian's zeromq3 source is not version $QUORVEX_ZMQ_VERSION: $(ls ./*.dsc)" >&2
        exit 1
    fi
    dpkg-source -x "$dsc" src >/dev/null
    for p in "${patches[@]}"; do
        patch -d src -p1 -s <"$p"
    done
    CFLAGS="$cflags" CXXFLAGS="$cxxflags" LDFLAGS="$ldflags" \
        cmake -S src -B build -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib \
        -DENABLE_DRAFTS=ON -DWITH_LIBSODIUM=ON -DENABLE_CURVE=ON \
        -DBUILD_TESTS=OFF -DBUILD_STATIC=OFF -DWITH_DOCS=OFF \
        -DWITH_PERF_TOOL=OFF -DENABLE_CPACK=OFF >build.log 2>&1 \
        || { cat build.log; exit 1; }
    cmake --build build -j "$(nproc)" >>build.log 2>&1 || { tail -50 build.log; exit 1; }
    "${sudo_cmd[@]}" mkdir -p "$prefix"
    "${sudo_cmd[@]}" cmake --install build >>build.log 2>&1 || { tail -50 build.log; exit 1; }
)
"${sudo_cmd[@]}" rm -f "$prefix"/.libzmq-"$QUORVEX_ZMQ_VERSION"-drafts*
{
    echo "built from Debian source package zeromq3 $QUORVEX_ZMQ_VERSION with ENABLE_DRAFTS=ON"
    echo "CFLAGS: $cflags"
    echo "CXXFLAGS: $cxxflags"
    echo "LDFLAGS: $ldflags"
    for p in "${patches[@]}"; do echo "patch: $(basename "$p")"; done
} | "${sudo_cmd[@]}" tee "$stamp" >/dev/null
echo "setup: libzmq ready in $prefix"
