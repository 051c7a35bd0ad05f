#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The broker's OCI image (scripts/build-image.sh), built and run with
# podman as an orchestrator would: read-only root, no capabilities, no new
# privileges, both ports published on loopback. The image's own health
# check must turn healthy, /healthz answer on the published port, the
# broker run as uid 10001 without capabilities, the echo worker and the
# client (built here, on the host) exchange every request through it, and
# SIGTERM (podman stop) end it with status 0.
#
# The image needs what build-image.sh needs (else 77), and the packages it
# builds are those of the package test, shared through
# QUORVEX_PACKAGE_CACHE (default: "packages" beside SCRATCH_DIR). Running
# needs podman that can start a container here, which a container of the
# host's /bin/true tells: the test tries the default runtime, then runc,
# and, where podman's default limits of descriptors and processes are above
# what this machine allows, the machine's own; where none starts one, it
# exits 77 and says why. Its
# images and containers live in a storage of its own under SCRATCH_DIR.
#   image_test.sh SOURCE_DIR SCRATCH_DIR DEPS_PREFIX WORKER CLIENT
set -euo pipefail
src="$(cd "$1" && pwd)"
mkdir -p "$2"
scratch="$(cd "$2" && pwd)"
deps="$3"
worker="$4"
client="$5"

skip() {
    echo "skipped: $*"
    exit 77
}
[ "$(id -u)" = 0 ] || skip "needs root"
command -v podman >/dev/null || skip "podman is not installed (scripts/setup.sh installs it)"

rm -rf "$scratch"
mkdir -p "$scratch"
status=0
QUORVEX_DEPS_PREFIX="$deps" QUORVEX_IMAGE_WORK="$scratch/build" \
    QUORVEX_PACKAGE_CACHE="${QUORVEX_PACKAGE_CACHE:-$(dirname "$scratch")/packages}" \
    bash "$src/scripts/build-image.sh" --output "$scratch/image.tar" || status=$?
[ "$status" != 77 ] || skip "the image cannot be built here (above)"
[ "$status" = 0 ] || exit "$status"
rm -rf "$scratch/build"

podman=(podman --root "$scratch/storage" --runroot "$scratch/run" --storage-driver vfs
    --cgroup-manager cgroupfs)
version="$(sed -n 's/^project(quorvex VERSION \([0-9.]*\).*/\1/p' "$src/CMakeLists.txt")"
image="localhost/quorvex-broker:$version"
name="quorvex-image-test-$$"
worker_pid=""
cleanup() {
    [ -z "$worker_pid" ] || kill "$worker_pid" 2>/dev/null || true
    "${podman[@]}" rm -f -t 0 "$name" >/dev/null 2>&1 || true
    "${podman[@]}" rmi -f "$image" localhost/quorvex-probe:1 >/dev/null 2>&1 || true
    rm -rf "$scratch/storage" "$scratch/run"
}
trap cleanup EXIT
# Whether, and how, podman starts a container here, found with one of its
# own (the host's /bin/true and its libraries), so that a failure of the
# broker's image is never taken for one of the machine: crun refuses a
# cgroup v2 hierarchy beside v1 ones (runc takes it), and podman's default
# limits (a million descriptors) fail where the hard limit is lower.
probe="$scratch/probe-root"
mkdir -p "$probe/bin"
cp /bin/true "$probe/bin/"
for lib in $(ldd /bin/true | grep -o '/[^ ]*'); do
    mkdir -p "$probe$(dirname "$lib")"
    cp -L "$lib" "$probe$lib"
done
tar -C "$probe" -cf "$scratch/probe.tar" .
"${podman[@]}" import -q "$scratch/probe.tar" localhost/quorvex-probe:1 >/dev/null \
    2>"$scratch/probe.err" || skip "podman cannot store an image here: $(tail -n 1 "$scratch/probe.err")"
runtimes=("")
command -v runc >/dev/null && runtimes+=("--runtime=runc")
nofile="$(ulimit -Hn)"
nproc="$(ulimit -Hu)"
[ "$nproc" = unlimited ] || [ "$nproc" -gt 4096 ] && nproc=4096
limits=("" "--ulimit=nofile=$nofile:$nofile --ulimit=nproc=$nproc:$nproc")
run_opts=""
reasons=""
for runtime in "${runtimes[@]}"; do
    for limit in "${limits[@]}"; do
        # shellcheck disable=SC2086 # each holds whole options
        if "${podman[@]}" run --rm $runtime $limit localhost/quorvex-probe:1 /bin/true \
            2>"$scratch/probe.err"; then
            run_opts="$runtime $limit"
            break 2
        fi
        reasons+="${runtime:-default runtime} ${limit:+with the machine limits}: $(tail -n 1 "$scratch/probe.err")"$'\n'
    done
done
[ -n "$run_opts" ] || skip "podman cannot start a container here:"$'\n'"$reasons"
"${podman[@]}" rmi -f localhost/quorvex-probe:1 >/dev/null
echo "-- podman runs containers here with: ${run_opts:-its defaults}"

"${podman[@]}" load -q -i "$scratch/image.tar"
# shellcheck disable=SC2086
out="$("${podman[@]}" run --rm $run_opts "$image" --version 2>"$scratch/version.err")" \
    || { cat "$scratch/version.err" >&2; echo "FAIL: the image's quorvex_broker --version" >&2; exit 1; }
[ "$out" = "quorvex_broker $version" ] || { echo "FAIL: the image's broker is $out" >&2; exit 1; }

# No health check timer (that needs systemd): the test runs the image's
# check itself.
# shellcheck disable=SC2086
"${podman[@]}" run -d --name "$name" $run_opts --health-interval disable \
    --read-only --cap-drop all --security-opt no-new-privileges \
    -p 127.0.0.1::5555 -p 127.0.0.1::9555 "$image" >/dev/null 2>"$scratch/run.err" || {
    if grep -qiE 'CNI|netavark|iptables|network' "$scratch/run.err"; then
        skip "podman cannot publish a port here: $(tail -n 1 "$scratch/run.err")"
    fi
    cat "$scratch/run.err" >&2
    exit 1
}
port_of() { "${podman[@]}" port "$name" "$1/tcp" | sed -n '1s/.*://p'; }
mdp="$(port_of 5555)"
metrics="$(port_of 9555)"

fail() {
    echo "FAIL: $*" >&2
    "${podman[@]}" logs "$name" >&2 || true
    exit 1
}
deadline=$((SECONDS + 30))
test_cmd="$("${podman[@]}" inspect --format '{{json .Config.Healthcheck.Test}}' "$name")"
[ "$test_cmd" = '["CMD","/usr/local/bin/quorvex_healthz","9555"]' ] \
    || fail "the image's health check is $test_cmd"
until "${podman[@]}" healthcheck run "$name" >/dev/null 2>&1; do
    [ "$SECONDS" -lt "$deadline" ] || fail "the image's health check did not turn healthy in 30 s"
    sleep 0.2
done
echo "-- the image's health check: healthy"
"$src/dist/image/quorvex_healthz" "$metrics" || fail "no 200 from /healthz on 127.0.0.1:$metrics"
pid="$("${podman[@]}" inspect --format '{{.State.Pid}}' "$name")"
owner="$(stat -c '%u:%g' "/proc/$pid")"
caps="$(sed -n 's/^CapEff:\s*//p' "/proc/$pid/status")"
[ "$owner" = 10001:10001 ] || fail "the broker runs as $owner, not 10001:10001"
[ "$caps" = 0000000000000000 ] || fail "the broker has capabilities $caps"
echo "-- broker runs as $owner, no capabilities"

"$worker" "tcp://127.0.0.1:$mdp" >"$scratch/worker.log" 2>&1 &
worker_pid=$!
status=0
"$client" --count 20 --retries 2 "tcp://127.0.0.1:$mdp" >"$scratch/client.log" 2>&1 || status=$?
[ "$status" = 0 ] || { cat "$scratch/client.log" "$scratch/worker.log" >&2; fail "client exit $status"; }
echo "-- echo worker and client through the container: every reply came back"

"${podman[@]}" stop -t 10 "$name" >/dev/null
code="$("${podman[@]}" inspect --format '{{.State.ExitCode}}' "$name")"
[ "$code" = 0 ] || fail "the broker ended with status $code after SIGTERM"
echo "the image serves the echo pair, answers /healthz, and stops on SIGTERM with status 0"
