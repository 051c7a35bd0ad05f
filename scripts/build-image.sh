#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds an OCI image of quorvex_broker from this tree's own Debian packages
# on a minimal Debian 12 root made with debootstrap, and writes it as an
# archive that `podman load` (or `docker load`) reads:
#
#   scripts/build-image.sh [--output FILE] [--tag NAME] [--debs DIR]
#
#   --output FILE   the archive (default quorvex-broker-VERSION.tar here)
#   --tag NAME      the image's name (default localhost/quorvex-broker:VERSION,
#                   the name podman gives an image of its own)
#   --debs DIR      take libquorvex0 and quorvex-broker from DIR (packages
#                   built before, by dpkg-buildpackage) instead of building
#
# The image runs `quorvex_broker --config /etc/quorvex/broker.conf` as the
# user quorvex (uid and gid 10001), with the packaged config file but bound
# to every address: Majordomo on 5555, the operations server (/metrics,
# /healthz, /readyz) on 9555. Its health check GETs /healthz with
# /usr/local/bin/quorvex_healthz, which needs nothing but bash.
#
# Needs root, debootstrap, dpkg-buildpackage, buildah and the Debian archive
# of this machine's apt sources; exits 77 without them (the image test
# skips on it). The bare root comes from the same locked cache as the
# package test (QUORVEX_DEBOOTSTRAP_CACHE, default
# /var/cache/quorvex/debootstrap); the packages are built from the tree, or
# taken from QUORVEX_PACKAGE_CACHE when a run has built them from the same
# tree. buildah works in a storage of its own under the scratch directory
# (QUORVEX_IMAGE_WORK, default a temporary one), so that nothing is left in
# the machine's image store.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
src="$(cd "$here/.." && pwd)"
. "$here/common.sh"
suite=bookworm
version="$(sed -n 's/^project(quorvex VERSION \([0-9.]*\).*/\1/p' "$src/CMakeLists.txt")"
output="$PWD/quorvex-broker-$version.tar"
tag="localhost/quorvex-broker:$version"
debs=""
while [ $# -gt 0 ]; do
    case "$1" in
    --output) output="$(realpath -m "$2")"; shift 2 ;;
    --tag) tag="$2"; shift 2 ;;
    --debs) debs="$(realpath "$2")"; shift 2 ;;
    -h | --help) sed -n '3,29p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "build-image.sh: unknown argument $1" >&2; exit 2 ;;
    esac
done
cache="${QUORVEX_DEBOOTSTRAP_CACHE:-/var/cache/quorvex/debootstrap}"

skip() {
    echo "build-image.sh: cannot build here: $*"
    exit 77
}
[ "$(id -u)" = 0 ] || skip "needs root (debootstrap, chroot)"
tools=(debootstrap buildah unshare chroot)
[ -n "$debs" ] || tools+=(dpkg-buildpackage)
for tool in "${tools[@]}"; do
    command -v "$tool" >/dev/null || skip "$tool is not installed (scripts/setup.sh installs it)"
done
. /etc/os-release
[ "${VERSION_CODENAME:-}" = "$suite" ] || skip "the packages are built on Debian 12 for Debian 12"
. "$here/debian-root.sh"
mirror="$(debian_mirror)"
[ -n "$mirror" ] || skip "no Debian archive for $suite in this machine's apt sources"

if [ -n "${QUORVEX_IMAGE_WORK:-}" ]; then
    work="$QUORVEX_IMAGE_WORK"
    rm -rf "$work"
    mkdir -p "$work"
else
    work="$(mktemp -d)"
    trap 'rm -rf "$work"' EXIT
fi
if [ -z "$debs" ]; then
    debs="$work/debs"
    debian_packages "$src" "$(quorvex_deps_prefix)" "${QUORVEX_PACKAGE_CACHE:-$work/packages}" "$debs"
fi

# --- the root ----------------------------------------------------------------
root="$work/root"
with_bare_root "$cache" "$root"
echo "-- the broker's packages, and nothing the broker does not need"
mkdir -p "$root/debs"
cp "$debs"/libquorvex0_*.deb "$debs"/quorvex-broker_*.deb "$root/debs/"
apt_in_root() {
    DEBIAN_FRONTEND=noninteractive in_root apt-get -y -qq --no-install-recommends \
        -o Dpkg::Use-Pty=0 "$@" >>"$work/apt.log" 2>&1 || { tail -30 "$work/apt.log"; exit 1; }
}
apt_in_root update
# The cached root has systemd, for the package test's unit checks; a
# container has no use for it.
apt_in_root purge --auto-remove systemd
mapfile -t in_debs < <(cd "$root" && printf '/%s\n' debs/*.deb)
apt_in_root install "${in_debs[@]}"
apt_in_root purge --auto-remove
apt_in_root clean
in_root quorvex_broker --version
# The broker's user: numeric, so that an orchestrator can tell that the
# image does not run as root (Kubernetes' runAsNonRoot).
in_root groupadd --system -K SYS_GID_MAX=10001 --gid 10001 quorvex
in_root useradd --system -K SYS_UID_MAX=10001 --uid 10001 --gid 10001 --no-create-home \
    --home-dir /nonexistent --shell /usr/sbin/nologin quorvex
# The packaged config, bound to the container's every address; the rest is
# as shipped. A mounted file (Kubernetes: the ConfigMap) replaces it whole.
conf="$root/etc/quorvex/broker.conf"
sed -i -e 's|^ENDPOINT = .*|ENDPOINT = "tcp://0.0.0.0:5555"|' \
    -e 's|^metrics = .*|metrics = "0.0.0.0:9555"|' "$conf"
grep -q '^ENDPOINT = "tcp://0.0.0.0:5555"$' "$conf" && grep -q '^metrics = "0.0.0.0:9555"$' "$conf" \
    || { echo "build-image.sh: the packaged broker.conf has no ENDPOINT or metrics line" >&2; exit 1; }
install -m 755 "$src/dist/image/quorvex_healthz" "$root/usr/local/bin/quorvex_healthz"
# What a container never reads: package lists and caches, documentation
# (the copyright files stay), man pages, locales, logs.
rm -rf "$root/debs" "$root"/var/lib/apt/lists/* "$root"/var/cache/apt/* \
    "$root"/var/cache/debconf/*-old "$root"/var/lib/dpkg/*-old "$root"/var/log/* \
    "$root"/usr/share/man/* "$root"/usr/share/info/* "$root"/usr/share/locale/* \
    "$root"/usr/share/lintian "$root"/tmp/* "$root/.complete"
find "$root/usr/share/doc" -mindepth 1 -not -name copyright -not -type d -delete
find "$root/usr/share/doc" -mindepth 1 -type d -empty -delete
# An image made from this one keeps them out too.
cat >"$root/etc/dpkg/dpkg.cfg.d/quorvex-image" <<'EOF_DPKG'
path-exclude=/usr/share/doc/*
path-include=/usr/share/doc/*/copyright
path-exclude=/usr/share/man/*
path-exclude=/usr/share/info/*
path-exclude=/usr/share/locale/*
EOF_DPKG
echo "-- root: $(du -sh --apparent-size "$root" | cut -f1)"

# --- the image ---------------------------------------------------------------
echo "-- buildah: $tag"
buildah=(env BUILDAH_FORMAT=docker buildah --root "$work/storage" --runroot "$work/run" --storage-driver vfs)
tar -C "$root" --numeric-owner --xattrs -cf "$work/root.tar" .
ctr="$("${buildah[@]}" from --quiet scratch)"
"${buildah[@]}" add --quiet "$ctr" "$work/root.tar" / >/dev/null
# HEALTHCHECK is no part of the OCI image format: the Docker one keeps it,
# and podman and docker both run it. buildah splits "CMD ..." at spaces
# into the exec form (no shell).
"${buildah[@]}" config \
    --user 10001:10001 --workingdir / \
    --env PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    --port 5555/tcp --port 9555/tcp \
    --entrypoint '["/usr/bin/quorvex_broker"]' \
    --cmd '["--config", "/etc/quorvex/broker.conf"]' \
    --stop-signal SIGTERM \
    --healthcheck 'CMD /usr/local/bin/quorvex_healthz 9555' \
    --healthcheck-interval 10s --healthcheck-timeout 3s --healthcheck-retries 3 \
    --healthcheck-start-period 5s \
    --label org.opencontainers.image.title=quorvex-broker \
    --label org.opencontainers.image.version="$version" \
    --label org.opencontainers.image.licenses=MIT \
    "$ctr"
rm -f "$output"
mkdir -p "$(dirname "$output")"
"${buildah[@]}" commit --quiet --format docker --squash --rm "$ctr" \
    "docker-archive:$output:$tag" >/dev/null
echo "-- image $tag in $output: $(du -h --apparent-size "$output" | cut -f1) (uncompressed)"
