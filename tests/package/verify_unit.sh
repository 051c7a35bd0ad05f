#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# systemd-analyze verify on the broker's unit, with its ExecStart pointed
# at the built broker (the installed path does not exist here), and
# systemd-analyze security: the unit's sandbox must keep the overall exposure
# at MAX_EXPOSURE (default 2.0) or below. Exit 77 (skipped) without
# systemd-analyze. The package test runs the same checks on the installed
# unit in a clean root.
#   verify_unit.sh UNIT BROKER SCRATCH_DIR [MAX_EXPOSURE]
set -euo pipefail
unit="$1"
broker="$2"
scratch="$3"
max_exposure="${4:-2.0}"
if ! command -v systemd-analyze >/dev/null; then
    echo "systemd-analyze not installed; skipped"
    exit 77
fi
rm -rf "$scratch"
mkdir -p "$scratch"
copy="$scratch/$(basename "$unit")"
sed "s|^ExecStart=/usr/bin/quorvex_broker|ExecStart=$broker|" "$unit" >"$copy"
grep -q "^ExecStart=$broker " "$copy"
out="$(systemd-analyze verify --man=no "$copy" 2>&1)" || {
    echo "$out" >&2
    exit 1
}
# verify also reports problems without failing; none may concern this unit.
if grep -F "$(basename "$unit")" <<<"$out"; then
    exit 1
fi
security="$(systemd-analyze security --offline=yes --threshold=0 "$copy" 2>&1 || true)"
exposure="$(sed -n 's/.*Overall exposure level for .*: \([0-9.]*\) .*/\1/p' <<<"$security")"
if [ -z "$exposure" ]; then
    echo "FAIL: no exposure level from systemd-analyze security:" >&2
    echo "$security" >&2
    exit 1
fi
if ! awk -v e="$exposure" -v m="$max_exposure" 'BEGIN { exit !(e <= m) }'; then
    echo "FAIL: the unit's exposure is $exposure, above $max_exposure:" >&2
    grep -F '✗' <<<"$security" >&2
    exit 1
fi
echo "systemd-analyze verify accepts $(basename "$unit"); exposure $exposure"
