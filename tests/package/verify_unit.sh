#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# systemd-analyze verify on the broker's unit, with its ExecStart pointed
# at the built broker (the installed path does not exist here). Exit 77
# (skipped) without systemd-analyze.
#   verify_unit.sh UNIT BROKER SCRATCH_DIR
set -euo pipefail
unit="$1"
broker="$2"
scratch="$3"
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
echo "systemd-analyze verify accepts $(basename "$unit")"
