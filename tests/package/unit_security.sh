#!/usr/bin/env bash
# The helper's unit: systemd's own exposure score stays at 2.5 or below.
# Offline, so it needs no running systemd (CI has none).
#   unit_security.sh UNIT_FILE
set -euo pipefail
unit=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
# Documentation= names the manual page, which the offline check looks up on
# this machine; the copy goes beside it so that the check reads this unit.
cp "$unit" "$dir/quorvane-helper.service"
out=$(cd "$dir" && systemd-analyze security --offline=yes --threshold=25 \
  ./quorvane-helper.service 2>&1) || { echo "$out"; echo "FAIL: the unit's exposure is above 2.5" >&2; exit 1; }
echo "$out" | grep "Overall exposure level"
