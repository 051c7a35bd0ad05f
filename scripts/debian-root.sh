# SPDX-License-Identifier: MIT
# shellcheck shell=bash
# What the package test (tests/package/debootstrap.sh) and the image build
# (scripts/build-image.sh) share; sourced, not run, by bash under set -e:
#
#   debian_mirror                 the first archive URI for $suite in this
#                                 machine's apt sources (empty: none)
#   in_root CMD...                CMD in $root, in a private mount
#                                 namespace with /proc
#   with_bare_root CACHE DEST     DEST becomes a copy of the bare Debian
#                                 root, bootstrapped once into CACHE
#   debian_packages SRC DEPS CACHE DEST
#                                 the project's .deb files (and the
#                                 .changes) of the tree SRC in DEST, built
#                                 once per content of the tree in CACHE
#
# The caller sets suite (bookworm) and mirror. Each cached directory is made
# under a lock (tests/package/cached_root.sh), so that runs on one machine
# share it and none copies a half-made one.
. "$(dirname "${BASH_SOURCE[0]}")/../tests/package/cached_root.sh"

debian_mirror() {
    local f
    for f in /etc/apt/sources.list.d/*.sources; do
        [ -f "$f" ] || continue
        awk -v suite="$suite" '
            BEGIN { RS = ""; FS = "\n" }
            $0 ~ /Types:[^\n]*deb([ \t\n]|$)/ && $0 ~ ("Suites:[^\n]*" suite "([ \t\n]|$)") {
                for (i = 1; i <= NF; i++)
                    if ($i ~ /^URIs:/) { split($i, w, /[ \t]+/); print w[2]; exit }
            }' "$f"
    done
    if [ -f /etc/apt/sources.list ]; then
        awk -v suite="$suite" '$1 == "deb" && $0 ~ (" " suite " ") {
            for (i = 2; i <= NF; i++) if ($i ~ /:\/\//) { print $i; exit } }' /etc/apt/sources.list
    fi | head -n 1
}

in_root() {
    unshare --mount --propagation private -- chroot "$root" /bin/sh -c \
        'mount -t proc proc /proc && exec "$@"' sh "$@"
}

# --- the cached bare root --------------------------------------------------
# The root's own tools: systemd-analyze for the unit, installed; the
# consumer build's, only downloaded, so that the unit is checked in a root
# with nothing but what the packages depend on (cmake alone would bring
# procps), and they are installed later from the root's apt cache. The
# cache's name carries both lists, so a changed list makes a new root.
root_tools=(systemd)
build_tools=(g++ cmake make pkg-config)
bare_root_name() {
    echo "$suite-minbase-$(echo "${root_tools[*]} / ${build_tools[*]}" | sha256sum | cut -c1-12)"
}
make_bare_root() {
    local bare="$1"
    echo "-- debootstrap $suite into $bare (cached for later runs)"
    # debootstrap mounts /proc and /sys in the root while it works; in a
    # mount namespace of its own those mounts end with it, even on failure.
    if ! unshare --mount --propagation private -- \
        debootstrap --variant=minbase "$suite" "$bare" "$mirror" >"$bare.log" 2>&1; then
        tail -30 "$bare.log"
        if grep -qiE 'Operation not permitted|cannot (mount|create)' "$bare.log"; then
            rm -rf "$bare"
            skip "debootstrap cannot build a root here"
        fi
        exit 1
    fi
    # The root's apt reads the same archive; the tools are part of the
    # cached root, so a run downloads only what the packages need.
    echo "deb $mirror $suite main" >"$bare/etc/apt/sources.list"
    local root="$bare"
    in_root apt-get update -qq
    DEBIAN_FRONTEND=noninteractive in_root apt-get install -y -qq --no-install-recommends \
        "${root_tools[@]}" >"$bare.tools.log" 2>&1 || { tail -30 "$bare.tools.log"; exit 1; }
    DEBIAN_FRONTEND=noninteractive in_root apt-get install -y -qq --no-install-recommends \
        --download-only "${build_tools[@]}" >>"$bare.tools.log" 2>&1 \
        || { tail -30 "$bare.tools.log"; exit 1; }
}
copy_bare_root() { # to, from
    echo "-- copy of the cached root"
    cp -a "$2" "$1"
    rm -f "$1/.complete"
}
with_bare_root() { # cache, dest
    with_cached_dir "$1" "$(bare_root_name)" make_bare_root copy_bare_root "$2"
}

# --- the packages ------------------------------------------------------------
# The files the build sees: those git knows (untracked ones too, but not the
# ignored build trees), as a tar stream; outside git, the whole tree but its
# build directories. With `key`, without times and owners, so that the
# stream changes with the content alone (the copy that is built keeps the
# times: lintian refuses files from 1970).
tree_tar() { # src [key]
    local same=()
    [ "${2:-}" != key ] || same=(--mtime=@0 --owner=0 --group=0 --numeric-owner)
    if git -C "$1" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
        git -C "$1" ls-files -co --exclude-standard -z |
            tar -C "$1" --null -T - --sort=name "${same[@]}" -cf -
    else
        tar -C "$1" --exclude='./build*' --exclude='./obj-*' --sort=name "${same[@]}" -cf - .
    fi
}
make_debian_packages() { # dir; the tree and deps prefix from debian_packages
    local out="$1"
    echo "-- dpkg-buildpackage (kept for later runs of this tree)"
    # A copy of the tree, so that the build's files and the packages
    # (written to the parent directory) stay in the cache.
    mkdir -p "$out/tree"
    tree_tar "$packages_src" | tar -C "$out/tree" -xf -
    (cd "$out/tree" && QUORVEX_DEPS_PREFIX="$packages_deps" dpkg-buildpackage -us -uc -b \
        -j"$(( $(nproc) > 1 ? $(nproc) / 2 : 1 ))" >"$out/dpkg-buildpackage.log" 2>&1) \
        || { tail -40 "$out/dpkg-buildpackage.log"; exit 1; }
    rm -rf "$out/tree"
}
copy_debian_packages() { # to, from
    mkdir -p "$1"
    cp "$2"/*.deb "$2"/*.changes "$2"/*.buildinfo "$1/"
}
debian_packages() { # src, deps prefix, cache, dest
    packages_src="$1"
    packages_deps="$2"
    local cache="$3" key old fd
    # Another tree, another libzmq build (its stamp names its patches and
    # flags), other packages.
    key="$({ tree_tar "$1" key; ls -a "$2"; } | sha256sum | cut -c1-16)"
    with_cached_dir "$cache" "debs-$key" make_debian_packages copy_debian_packages "$4"
    # Only the newest build is kept: the others go, but for one that a run
    # still makes or copies (it holds the lock).
    for old in "$cache"/debs-*.lock; do
        [ -e "$old" ] && [ "$old" != "$cache/debs-$key.lock" ] || continue
        exec {fd}>"$old"
        if flock -n -x "$fd"; then
            rm -rf "${old%.lock}" "$old"
        fi
        exec {fd}>&-
    done
}
