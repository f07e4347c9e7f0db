#!/usr/bin/env bash
# A run on the simulated phone, then the log it leaves. The phone is kept in out/phone between
# calls, as a real one keeps its request byte, userdata, log and eMMC: `./demo.sh --request 1`
# then `./demo.sh --request 2` verifies what the first wrote. `./demo.sh --new [...]` starts over
# with a new phone. Without --request the demo asks for a full endurance run (request byte 3).
# Other arguments go to emmc-sim (see: build/demo/sim/emmc-sim --help). It installs and builds
# only what emmc-sim needs (preset demo); ./test.sh installs the rest.
#   EMMC_DEMO_PHONE  the sandbox to use instead of out/phone
#   EMMC_DEMO_SIM    an emmc-sim command to run instead of installing and building one
set -euo pipefail
cd "$(dirname "$0")"
if [ -n "${EMMC_DEMO_SIM:-}" ]; then
  read -ra sim <<<"$EMMC_DEMO_SIM"
else
  tools/install-deps.sh --demo
  cmake --preset demo >/dev/null
  cmake --build --preset demo >/dev/null
  sim=(build/demo/sim/emmc-sim)
fi
sandbox=${EMMC_DEMO_PHONE:-out/phone}
if [ "${1:-}" = --new ]; then
  shift
  rm -rf "$sandbox"
fi
request=(--request 3)
for arg in "$@"; do
  case $arg in --request | --request=*) request=() ;; esac
done
log=$sandbox/kestfs/kest_emmctest.log
before=$(stat -c %s "$log" 2>/dev/null || echo 0)
status=0
"${sim[@]}" --sandbox "$sandbox" "${request[@]}" "$@" || status=$?
if [ "$status" -eq 2 ]; then
  echo "(The demo keeps its phone in $sandbox; ./demo.sh --new [options] starts a new one.)" >&2
  exit 2
fi
echo
if [ -f "$log" ]; then
  # The log grows run after run; this run's part is what it appended.
  echo "=== $log (this run) ==="
  tail -c +"$((before + 1))" "$log"
else
  echo "(no log file: the messages went to standard output)"
fi
echo "(The phone stays in $sandbox for the next ./demo.sh; ./demo.sh --new starts over.)"
exit "$status"
