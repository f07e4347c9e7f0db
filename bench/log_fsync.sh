#!/usr/bin/env bash
# What syncing each log line costs a full endurance run, on the emulated arm64 phone of the
# system tests (real arm64 kernel, MMC stack, ext4 log partition on an SD card):
#
#   bench/log_fsync.sh [ROUNDS] [USERDATA_MIB]     (default 5 rounds, 8 MiB)
#
# Each round runs request 3 (five write and read-verify cycles) once with the phone binary
# as built and once with the same sources built without the log's fsync calls, on new cards,
# in alternating order. The time is the program's, from start to exit, as the guest's
# uptime counts it. A small userdata keeps the passes short next to the log; the log's cost
# does not grow with the partition (one sync per line, about 60 lines per run).
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-5}
size=${2:-8}

machine_missing() {
  echo "cannot start the machine: $*" >&2
  exit 1
}
source tests/system/machine.sh
machine_check_host
cmake --preset arm64 >/dev/null && cmake --build --preset arm64 --target emmc_pe_test >/dev/null
CACHE=build/arm64/system
machine_prepare

work=$(mktemp -d /tmp/emmc-log-fsync.XXXXXX)
trap 'rm -rf "$work"' EXIT

# The variant: the same device sources, the two fsync calls of the log channel taken out.
mkdir -p "$work/src"
sed -e 's/^\( *\)os::fsync(log_fd);/\1(void)0;/' -e 's/^\( *\)sync_log_dir();/\1(void)0;/' \
  src/driver/log.cpp >"$work/src/log.cpp"
if [ "$(grep -c 'os::fsync(log_fd)\|sync_log_dir();' "$work/src/log.cpp")" != 0 ] ||
  cmp -s src/driver/log.cpp "$work/src/log.cpp"; then
  echo "cannot take the fsync calls out of src/driver/log.cpp" >&2
  exit 1
fi
sources=()
for f in src/driver/*.cpp src/exercise/*.cpp src/display/*.cpp src/health/*.cpp src/os/*.cpp; do
  [ "$f" = src/driver/log.cpp ] && f=$work/src/log.cpp
  sources+=("$f")
done
echo "building the variant without the log's fsync"
aarch64-linux-gnu-g++ -std=gnu++20 -O2 -static -fno-exceptions -fno-rtti -Iinclude -Isrc/health \
  -o "$work/emmc_pe_test.nofsync" "${sources[@]}"
aarch64-linux-gnu-strip "$work/emmc_pe_test.nofsync"

# Seconds the program ran, from the guest's uptime around it, and what it wrote to the log
# partition meanwhile: requests, KiB, milliseconds the device was busy with them.
run_once() {
  local binary=$1
  MACHINE=$work/$2
  rm -rf "$MACHINE"
  mkdir -p "$MACHINE"
  machine_add_program "$binary"
  machine_new_card 3 "$size" 0
  machine_boot
  machine_wait_for '^=== done ===' 900 >/dev/null || { machine_stop cut; echo "run failed" >&2; exit 1; }
  machine_stop quit
  grep -q '^exit status 0' "$MACHINE/console.log" || { echo "the run did not pass" >&2; exit 1; }
  tr -d '\r' <"$MACHINE/console.log" |
    sed -n 's/^init: the run took \([0-9.]*\) \([0-9.]*\); log partition writes \([0-9 ]*\) -> \([0-9 ]*\)$/\1 \2 \3 \4/p' |
    awk '{printf "%.2f %d %d %d\n", $2 - $1, $6 - $3, ($7 - $4) / 2, $8 - $5}'
}

with=() without=()
for round in $(seq "$rounds"); do
  if ((round % 2)); then
    a=$(run_once build/arm64/phone/emmc_pe_test with) b=$(run_once "$work/emmc_pe_test.nofsync" without)
  else
    b=$(run_once "$work/emmc_pe_test.nofsync" without) a=$(run_once build/arm64/phone/emmc_pe_test with)
  fi
  with+=("$a") without+=("$b")
  read -r ws wr wk wm <<<"$a"
  read -r os or ok om <<<"$b"
  echo "round $round: with fsync ${ws} s, log partition $wr writes, $wk KiB, $wm ms;" \
    "without ${os} s, $or writes, $ok KiB, $om ms"
done
MACHINE=$work/with
machine_layout "$size"
machine_read_log >/dev/null
lines=$(wc -l <"$MACHINE/log.txt")
# Median of column N of the rounds' figures.
median() {
  local n=$1
  shift
  printf '%s\n' "$@" | awk -v n="$n" '{print $n}' | sort -n |
    awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'
}
echo "medians of $rounds rounds, userdata $size MiB, $lines log lines per run:"
for col in 1 2 3 4; do
  w[col]=$(median "$col" "${with[@]}")
  o[col]=$(median "$col" "${without[@]}")
done
echo "  program run time: with fsync ${w[1]} s, without ${o[1]} s"
echo "  log partition during the run: with fsync ${w[2]} writes, ${w[3]} KiB, device busy ${w[4]} ms;" \
  "without ${o[2]} writes, ${o[3]} KiB, ${o[4]} ms"
