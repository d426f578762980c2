#!/usr/bin/env bash
# Checks the relay's systemd unit with systemd-analyze: any message fails.
# Usage: check_unit.sh UNIT_FILE
set -uo pipefail
unit=$1

grep -qE '^ExecStart=/.*/deskwave-relay \$DESKWAVE_RELAY_ARGS$' "$unit" || {
  echo "$unit: ExecStart does not run the installed deskwave-relay"
  exit 1
}
grep -q '^DynamicUser=yes$' "$unit" && grep -qE '^LimitNOFILE=[0-9]+$' "$unit" || {
  echo "$unit: DynamicUser or LimitNOFILE missing"
  exit 1
}
grep -q '^AmbientCapabilities=' "$unit" && {
  echo "$unit: capabilities are only for a low port, in a drop-in"
  exit 1
}

# The program is not installed where the unit points, so the copy checked runs
# /bin/true instead.
dir=$(mktemp -d "${TMPDIR:-/tmp}/relay-unit.XXXXXX")
trap 'rm -rf "$dir"' EXIT
sed -E 's|^ExecStart=[^ ]+|ExecStart=/bin/true|' "$unit" >"$dir/$(basename "$unit")"
out=$(systemd-analyze verify "$dir/$(basename "$unit")" 2>&1)
rc=$?
if [ $rc -ne 0 ] || [ -n "$out" ]; then
  echo "$out"
  exit 1
fi
