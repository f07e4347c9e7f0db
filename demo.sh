#!/usr/bin/env bash
# A full endurance run on the simulated phone; prints the log it leaves.
# Extra arguments go to emmc-sim (see: build/dev/sim/emmc-sim --help).
set -euo pipefail
cd "$(dirname "$0")"
tools/install-deps.sh
cmake --preset dev >/dev/null
cmake --build --preset dev --target emmc-sim >/dev/null
sandbox=out/phone
rm -rf "$sandbox"
status=0
build/dev/sim/emmc-sim --sandbox "$sandbox" "$@" || status=$?
echo
echo "=== $sandbox/kestfs/kest_emmctest.log ==="
cat "$sandbox/kestfs/kest_emmctest.log" 2>/dev/null || echo "(no log file: the messages went to standard output)"
exit "$status"
