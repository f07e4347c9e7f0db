#!/usr/bin/env bash
# Compares the answers of the OS seam on the simulated phone with the kernel's.
#
#   seam_table_test.sh SEAM_PROBE SEAM_PROBE_SIM
#
# SEAM_PROBE (the device binding) runs the table in a throwaway root whose
# userdata and proinfo are loop devices; SEAM_PROBE_SIM runs it on a fresh
# simulated phone and compares, row by row.
# Exit 0: equal, or different only where the table says so; 1: failed; 77: skipped.

set -uo pipefail

. "$(dirname "$0")/throwaway_root.sh"

if [ "${1:-}" = --inside ]; then
  work=$2
  probe=$3 probe_sim=$4
  build_root "$probe" no
  chroot "$root" "/bin/$(basename "$probe")" >"$out/kernel" 2>"$out/stderr"
  status=$?
  # Shown, not judged: a sanitizer build may have its say here. A missing row fails below.
  [ -s "$out/stderr" ] && sed 's/^/probe stderr: /' "$out/stderr"
  if [ $status -ne 0 ]; then
    echo "FAIL: the probe on the kernel ended with status $status"
    exit 1
  fi
  mkdir -p "$work/sim"
  # The namespace's own /proc (the mount stays in the namespace), so that /proc/self
  # is this process: a sanitizer build reads it at exit.
  mount -t proc proc /proc || { echo "FAIL: mount proc"; exit 1; }
  "$probe_sim" "$work/sim" "$out/kernel" || exit 1
  echo "PASS: seam-table"
  exit 0
fi

[ $# -eq 2 ] || { echo "usage: $0 SEAM_PROBE SEAM_PROBE_SIM" >&2; exit 2; }
for bin in "$1" "$2"; do
  [ -x "$bin" ] || { echo "FAIL: no program at $bin"; exit 1; }
done
require_kernel_tier
in_throwaway_root seam-table "$0" "$1" "$2"
