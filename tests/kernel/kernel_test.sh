#!/usr/bin/env bash
# Runs the host build of emmc_pe_test against real Linux loop block devices.
#
#   kernel_test.sh EMMC_PE_TEST CASE
#
# CASE: endurance, write-read, mismatch-wipe or readonly-userdata.
# Exit 0: passed; 1: failed; 77: skipped (the reason is printed).
#
# Each case runs in a throwaway root: a private mount and pid namespace, a tmpfs
# holding the partition images and the root, read-only binds of the program and
# the libraries it loads, chroot. Inside the root the program's fixed paths are
# real: proinfo and userdata are loop devices, /kestfs is a tmpfs listed in
# /proc/mounts, the PMIC node is a plain file. Every mount dies with the
# namespace; every loop device is detached, even if the case is killed.

set -uo pipefail

. "$(dirname "$0")/throwaway_root.sh"

readonly LOG_HEADER=$'\n--- open kest_emmc_test_log file ok! ---\n\n'

# ---------------------------------------------------------------------------
# Outside: can the kernel tests run here at all?

outside() {
  local bin=$1 case=$2
  [ -x "$bin" ] || { echo "FAIL: no program at $bin"; exit 1; }
  require_kernel_tier
  in_throwaway_root "$case" "$0" "$bin" "$case"
}

# ---------------------------------------------------------------------------
# Inside the private namespaces: build the root, run the case.

# Runs the program in the root; sets `status`, `stdout_text` and `log_text`.
run_program() {
  chroot "$root" /bin/emmc_pe_test >"$out/stdout" 2>"$out/stderr"
  status=$?
  stdout_text=$(<"$out/stdout")
  log_text=$(cat "$root/kestfs/kest_emmctest.log" 2>/dev/null; echo x)
  log_text=${log_text%x}
  echo "--- run: exit status $status; log:"
  printf '%s' "$log_text" | sed 's/^/    /'
}

# The request byte, written through the loop device as the phone would see it.
set_request() {
  printf '%b' "\\0$(printf %03o "$1")" |
    dd of="${loop_dev[proinfo]}" bs=1 seek=$PE_FLAG_OFFSET conv=notrunc,fsync status=none
}

# The request byte on the medium (the image behind the loop device).
request_on_medium() {
  od -An -tu1 -j $PE_FLAG_OFFSET -N 1 "$img/proinfo.img" | tr -d ' \n'
}

fill_userdata() {
  fill_bytes "$1" | dd of="${loop_dev[userdata]}" bs=64k conv=fsync status=none
}

# ---------------------------------------------------------------------------
# The cases.

case_endurance() {
  set_request 3
  run_program
  check "exit status 0" equals "$status" 0
  check "log opened on the /kestfs tmpfs" contains "$stdout_text" "kestfs is mounted "
  local cycle patterns=(a5 f0 f 80 7f) text=" value of proinfo pe_flag : 3"$'\n'
  for cycle in 1 2 3 4 5; do
    local p=${patterns[cycle - 1]}
    check "cycle $cycle writes and verifies $p" contains "$log_text" \
      "[PE_TEST]: before current times $cycle, total times 5
write_pattern_part & read_pattern_part !!!
Trying WRITE $p to partition(size: $USERDATA_HEX)...
  Done"
    check "cycle $cycle read-verify of $p" contains "$log_text" \
      "Trying READ $p from partition(size: $USERDATA_HEX)...
  Done"
    check "cycle $cycle ends" contains "$log_text" "[PE_TEST]: after current times $cycle, total times 5"
  done
  check "log starts with the request" equals "${log_text:0:${#LOG_HEADER}+${#text}}" "$LOG_HEADER$text"
  check "END line closes the log" ends_with "$log_text" \
    $'[PE_TEST]: END of All Test, and Format Partition.\n'
  check "no wipe after a complete run" lacks "$log_text" "BLKSECDISCARD"
  check "userdata holds 0x7F on the medium" userdata_all 0x7F
  check "request byte cleared on the medium" equals "$(request_on_medium)" 0
  check "PMIC node got both settings" equals "$(<"$root/sys/devices/platform/mt-pmic/pmic_access")" \
    "1c20 2001c68 7"
}

case_write_read() {
  set_request 1
  run_program
  check "write run exits 0" equals "$status" 0
  check "write run writes a5 once" contains "$log_text" "write_pattern_part !!!
Trying WRITE a5 to partition(size: $USERDATA_HEX)...
  Done"
  check "write run does not read" lacks "$log_text" "Trying READ"
  check "userdata holds 0xA5 on the medium" userdata_all 0xA5
  check "write run clears the request" equals "$(request_on_medium)" 0

  set_request 2
  run_program
  check "read run exits 0" equals "$status" 0
  local second=${log_text##*--- open kest_emmc_test_log file ok! ---}
  check "read run verifies a5" contains "$second" "read_pattern_part !!!
Trying READ a5 from partition(size: $USERDATA_HEX)...
  Done"
  check "read run does not write" lacks "$second" "Trying WRITE"
  check "read run ends with END" ends_with "$log_text" \
    $'[PE_TEST]: END of All Test, and Format Partition.\n'
  check "log kept both runs" equals "$(grep -c -- '--- open kest_emmc_test_log file ok! ---' \
    "$root/kestfs/kest_emmctest.log")" 2
  check "read run leaves the partition as written" userdata_all 0xA5
  check "read run clears the request" equals "$(request_on_medium)" 0
}

case_mismatch_wipe() {
  fill_userdata 0xA5
  # One bad byte in the second chunk, written straight into the block device.
  printf '\074' | dd of="${loop_dev[userdata]}" bs=1 seek=$((0x80123)) conv=notrunc,fsync status=none
  set_request 2
  run_program
  check "failed run exits 255" equals "$status" 255
  # A loop device refuses secure discard and promises no zeroes after a discard:
  # the wipe falls back to zero-out, for real.
  check "mismatch line, then the wipe falls back to zero-out" ends_with "$log_text" \
    " Read-verify: base 80000, offse 123 (3c) Failed
Trying BLKSECDISCARD $USERDATA_PATH from 0 to $USERDATA_HEX ...
  Failed
  Trying BLKZEROOUT...  Done
"
  check "no END line" lacks "$log_text" "END of All Test"
  check "userdata reads back as zeroes from the medium" userdata_all 0
  check "request byte still set" equals "$(request_on_medium)" 2
}

case_readonly_userdata() {
  set_request 1
  run_program
  check "failed run exits 255" equals "$status" 255
  check "sizing saw no failure" lacks "$log_text" "Failed to get partition size"
  if (exec 9>>"${loop_dev[userdata]}") 2>/dev/null; then
    # Current kernels let a read-only device open for writing and refuse each write
    # and erase instead.
    check "the write pass and the wipe are refused" ends_with "$log_text" \
      "write_pattern_part !!!
Trying WRITE a5 to partition(size: $USERDATA_HEX)...
 write buffer size: 80000 Failed
Trying BLKSECDISCARD $USERDATA_PATH from 0 to $USERDATA_HEX ...
  Failed
  Trying BLKZEROOUT...  Failed
"
  else
    check "the write pass and the wipe cannot open it" ends_with "$log_text" \
      "write_pattern_part !!!
Failed to open $USERDATA_PATH
Failed to open $USERDATA_PATH
"
  fi
  check "userdata untouched" userdata_all 0x5A
  check "request byte still set" equals "$(request_on_medium)" 1
}

inside() {
  work=$1
  local bin=$2 case=$3
  if [ "$case" = readonly-userdata ]; then
    build_root "$bin" yes 0x5A
  else
    build_root "$bin" no
  fi
  case $case in
    endurance) case_endurance ;;
    write-read) case_write_read ;;
    mismatch-wipe) case_mismatch_wipe ;;
    readonly-userdata) case_readonly_userdata ;;
    *) echo "FAIL: unknown case $case"; exit 1 ;;
  esac
  echo "PASS: $case"
}

if [ "${1:-}" = --inside ]; then
  shift
  inside "$@"
else
  [ $# -eq 2 ] || { echo "usage: $0 EMMC_PE_TEST CASE" >&2; exit 2; }
  outside "$@"
fi
