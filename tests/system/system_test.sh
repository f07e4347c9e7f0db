#!/usr/bin/env bash
# Runs the static arm64 phone binary on an emulated arm64 phone (tests/system/machine.sh)
# and checks what a user would look at: the exit status on the console, the log read back
# from the card, the request byte, userdata and the panel.
#
#   system_test.sh PHONE_BINARY CACHE_DIR CASE
#
# CASE: prepare (fetch and build what the machine needs), endurance, mismatch-wipe,
# cut-write, cut-read, cut-after-end, health, panel, arguments, replay-endurance,
# replay-wipe, replay-cache, address-check, address-wrap.
# Exit 0: passed; 1: failed; 77: skipped (the reason is printed).
# SYSTEM_SEED chooses the moments of the power cuts and the replayed states booted again
# (printed; default: a new one each time).
# SYSTEM_KEEP=1 keeps the machine's directory (card, console, screen) for a look afterwards.

set -uo pipefail

readonly SKIP=77
BIN=${1:?phone binary}
CACHE=${2:?cache directory}
CASE=${3:?case}

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
check() {  # check WHAT GOT WANT
  if [ "$2" = "$3" ]; then
    case $2 in
      *$'\n'*) echo "ok: $1: $(printf '%s\n' "$2" | head -1) ... ($(printf '%s\n' "$2" | wc -l) lines)" ;;
      *) echo "ok: $1: $2" ;;
    esac
  else
    fail "$1: got '$2', want '$3'"
  fi
}
machine_missing() {
  echo "SKIP: $*"
  exit $SKIP
}

# shellcheck source=machine.sh
source "$(dirname "$0")/machine.sh"

[ -x "$BIN" ] || { echo "FAIL: no phone binary at $BIN"; exit 1; }
machine_check_host
machine_prepare || { echo "FAIL: could not prepare the machine in $CACHE"; exit 1; }

MACHINE=$(mktemp -d "${TMPDIR:-/tmp}/emmc-system-$CASE.XXXXXX")
cleanup() {
  [ -n "${MACHINE_PID:-}" ] && machine_stop cut
  [ -n "${NBD_PID:-}" ] && kill "$NBD_PID" 2>/dev/null
  if [ "${SYSTEM_KEEP:-0}" = 1 ]; then echo "machine kept in $MACHINE"; else rm -rf "$MACHINE"; fi
}
trap cleanup EXIT
machine_add_program "$BIN" || { echo "FAIL: cannot pack the program"; exit 1; }

# --- what the run left -------------------------------------------------------------------

# Lines of the console without the copies of the log ("log| ..."). A carriage return inside a
# line starts a new one, as on a terminal: the progress of a pass rewrites its line with them
# and ends without a newline, so "exit status" follows a carriage return.
console() { machine_console_lines | grep -v '^log| '; }
# The copies of the log the guest showed as the program wrote them.
console_log_lines() { machine_console_lines | sed -n 's/^log| //p'; }
exit_statuses() { console | sed -n 's/^exit status //p' | tr '\n' ' ' | sed 's/ $//'; }

# Boots and waits for init to report the card (about 10 s here, 25 s with six machines at
# once). A machine that shows nothing by 90 s is stopped and booted once more; the program
# has not run at that point, so the card is as it was.
start_machine() {
  local attempt
  for attempt in 1 2; do
    machine_boot "$@"
    machine_wait_for '^init: card cid' 90 && return 0
    echo "boot $attempt: init never came up; console: $(head -c 300 "$MACHINE/console.log")"
    machine_stop cut
    MACHINE_PID=
  done
  fail "the machine does not boot"
  return 1
}

# Boots, waits for the end, takes the screen, stops. Fails on a hang.
boot_to_end() {
  start_machine "$@" || return 1
  if ! machine_wait_for '^=== done ===' 600; then
    echo "--- console ---"
    console | tail -40
    machine_stop cut
    MACHINE_PID=
    return 1
  fi
  machine_screendump || fail "no screendump"
  machine_stop quit
  MACHINE_PID=
}

read_log() {
  machine_read_log || fail "the log partition is damaged: $(tail -3 "$MACHINE/fsck.txt")"
}

# Every line of the log is one the program writes, whole.
check_lines_whole() {
  local log=$MACHINE/log.txt bad
  if [ -s "$log" ] && [ "$(tail -c1 "$log" | od -An -tx1 | tr -d ' ')" != 0a ]; then
    fail "the log ends inside a line: '$(tail -c 60 "$log")'"
  fi
  bad=$(grep -Evx -e '' \
    -e '--- open kest_emmc_test_log file ok! ---' \
    -e ' value of proinfo pe_flag : [0-9]+' \
    -e ' value of proinfo illegal' \
    -e "Kest can't access mt-pmic/pmic_access" \
    -e 'Print the configurations of EMMC Test:' \
    -e 'vendor id=0x[0-9a-f]+' \
    -e 'eMMC life time estimate: (not available|type A 0x[0-9a-f]{2} \([^)]+\), type B 0x[0-9a-f]{2} \([^)]+\))' \
    -e 'eMMC pre-EOL info: (not available|0x[0-9a-f]{2} \([a-z ]+\))' \
    -e 'eMMC CID: ([0-9a-f]{32}|not available)' \
    -e 'Phone serial: ([A-Za-z0-9._-]{1,32}|not available)' \
    -e '\[PE_TEST\]: (before|after) current times [1-5], total times [15]' \
    -e '(write_pattern_part & read_pattern_part|write_pattern_part|read_pattern_part) !!!' \
    -e 'Trying (WRITE [0-9a-f]+ to|READ [0-9a-f]+ from) partition\(size: [0-9a-f]+\)\.\.\.' \
    -e '  Done' \
    -e '----- Timestamp: [0-9]+s\.[0-9]+ms ,Speed: [0-9]+\.[0-9]{2}MB/s-----' \
    -e '\[PE_TEST\]: END of All Test, and Format Partition\.' \
    -e ' Read-verify: base [0-9a-f]+, offse [0-9a-f]+ \([0-9a-f]+\) Failed' \
    -e 'Trying BLKSECDISCARD [^ ]+ from [0-9a-f]+ to [0-9a-f]+ \.\.\.' \
    -e '  Failed' -e '  Trying BLKZEROOUT\.\.\.  Done' \
    -e 'Address check: userdata [0-9]+ bytes, nonce [0-9a-f]{16}' \
    -e 'Address check: (writing|reading) every sector' \
    -e 'Address check: sector at 0x[0-9a-f]+ (holds the data written for sector 0x[0-9a-f]+|holds data of an earlier run|is unwritten|is damaged)' \
    -e 'Address check: [0-9]+ bad sectors of [0-9]+' \
    -e 'Address check: the part keeps [0-9]+ bytes and wraps beyond them' \
    -e 'Address check: [0-9]+ bytes at 0x[0-9a-f]+ hold the data written at 0x[0-9a-f]+' \
    -e 'Address check: (PASS|FAIL|not finished)' \
    -e 'Address check: (write|fsync|read|seek) at 0x[0-9a-f]+ failed: .+' \
    -e 'Address check: cannot (open|measure) [^ ]+: .+' "$log")
  [ -z "$bad" ] || fail "lines the program never writes (garbled?):"$'\n'"$bad"
}

count() { grep -c -x -- "$1" "$MACHINE/log.txt"; }

# The CID of QEMU's SD card, as its node publishes it.
SD_CID=aa585951454d552101deadbeef006200

# The lines of the five cycles of one complete endurance run, as the log must hold them.
endurance_lines() {
  local cycle pattern patterns=(a5 f0 f 80 7f) size=$1
  printf '%s\n' "" "--- open kest_emmc_test_log file ok! ---" "" " value of proinfo pe_flag : 3" \
    "Kest can't access mt-pmic/pmic_access" "Print the configurations of EMMC Test:" "vendor id=0xff" \
    "eMMC life time estimate: not available" \
    "eMMC CID: $SD_CID" "Phone serial: not available"  # no wear estimate on an SD card; no serial booted
  for cycle in 1 2 3 4 5; do
    pattern=${patterns[cycle - 1]}
    printf '%s\n' "" "[PE_TEST]: before current times $cycle, total times 5" \
      "write_pattern_part & read_pattern_part !!!" \
      "Trying WRITE $pattern to partition(size: $size)..." "  Done" "TIMESTAMP" \
      "Trying READ $pattern from partition(size: $size)..." "  Done" "TIMESTAMP" \
      "" "[PE_TEST]: after current times $cycle, total times 5"
  done
  echo "[PE_TEST]: END of All Test, and Format Partition."
}
# The log with its timing lines made comparable.
log_without_timings() {
  sed -E 's/^----- Timestamp: [0-9]+s\.[0-9]+ms ,Speed: [0-9.]+MB\/s-----$/TIMESTAMP/' "$MACHINE/log.txt"
}

# --- cases ---------------------------------------------------------------------------------

case_prepare() {
  echo "kernel $(cat "$CACHE/kernel-version"), initrd and helpers ready in $CACHE"
}

case_endurance() {
  machine_new_card 3 32 0 || return 1
  boot_to_end || return 1
  check "exit status" "$(exit_statuses)" 0
  check "screen geometry printed" "$(console | grep -m1 '^Screen is ')" "Screen is 1280*800"
  read_log
  check_lines_whole
  if diff <(endurance_lines 2000000) <(log_without_timings) >"$MACHINE/log.diff"; then
    echo "ok: the log holds the five cycles and the END line"
  else
    fail "the log differs from a complete run:"$'\n'"$(cat "$MACHINE/log.diff")"
  fi
  check "request byte" "$(machine_request)" 0
  check "userdata" "$(machine_userdata)" "all 0x7f"
  "$CACHE/screen_tool" check "$MACHINE/screen.ppm" pass "eMMC Test v0.1" "P/E cycle=5/5 " ||
    fail "the panel does not show PASS with the two text lines"
}

case_mismatch-wipe() {
  # A card holding old data (0x3c) instead of the written pattern: the read-verify run fails
  # on the first byte, and the wipe erases userdata through the MMC driver.
  machine_new_card 2 8 0x3c || return 1
  boot_to_end || return 1
  check "exit status" "$(exit_statuses)" 255
  read_log
  local wipe
  wipe=$(sed -n '/Read-verify/,$p' "$MACHINE/log.txt")
  echo "--- the log from the mismatch on ---"
  echo "$wipe"
  # An SD card: the MMC driver has no secure discard for it (EOPNOTSUPP), and the kernel does
  # not promise zeroes after a plain discard, so the wipe writes zeroes.
  check "mismatch and wipe" "$wipe" " Read-verify: base 0, offse 0 (3c) Failed
Trying BLKSECDISCARD /dev/block/platform/bootdevice/by-name/userdata from 0 to 800000 ...
  Failed
  Trying BLKZEROOUT...  Done"
  check "request byte (kept)" "$(machine_request)" 2
  check "userdata" "$(machine_userdata)" "all 0x00"
  "$CACHE/screen_tool" check "$MACHINE/screen.ppm" fail "eMMC Test v0.1" "P/E cycle=1/1 " ||
    fail "the panel does not show FAIL with the two text lines"
}

# A power cut (SIGKILL of the emulator) once the console shows EVENT, after a seeded delay
# of up to MAX_MS milliseconds; then the same card boots again.
power_cut() {
  local event=$1 max_ms=$2
  local seed=${SYSTEM_SEED:-$(( $(date +%s%N) % 1000000 ))} delay_ms
  RANDOM=$seed
  delay_ms=$(( max_ms ? RANDOM % max_ms : 0 ))
  echo "seed $seed (SYSTEM_SEED=$seed repeats it): cut ${delay_ms} ms after /$event/"
  machine_new_card 3 16 0 || return 1
  start_machine emmc.tail=1 || return 1
  machine_wait_for "$event" 600 || { machine_stop cut; MACHINE_PID=; fail "the run never reached /$event/"; return 1; }
  sleep "$(printf '%d.%03d' $((delay_ms / 1000)) $((delay_ms % 1000)))"
  machine_stop cut
  MACHINE_PID=
  local shown=$MACHINE/shown.txt
  console_log_lines >"$shown"
  cp "$MACHINE/console.log" "$MACHINE/console-cut.log"  # the next boot starts a new console
  echo "the console showed $(wc -l <"$shown") log lines before the cut; last: '$(tail -1 "$shown")'"

  read_log
  echo "after the cut: $(wc -l <"$MACHINE/log.txt") lines on the card; $(grep -c 'recovering journal' "$MACHINE/fsck.txt") journal replayed; request byte $(machine_request)"
  check_lines_whole
  # Every line shown before the cut is on the card, but perhaps the one being written.
  local shown_n on_card_prefix
  shown_n=$(wc -l <"$shown")
  if ((shown_n > 1)); then
    on_card_prefix=$(head -n $((shown_n - 1)) "$MACHINE/log.txt")
    [ "$on_card_prefix" = "$(head -n $((shown_n - 1)) "$shown")" ] ||
      fail "lines the program had written before the cut are missing from the card:"$'\n'"$(diff <(head -n $((shown_n - 1)) "$shown") "$MACHINE/log.txt" | head -20)"
  fi
  local ended=0
  grep -qx '\[PE_TEST\]: END of All Test, and Format Partition\.' "$MACHINE/log.txt" && ended=1
  # END is logged and synced before the request is cleared: a cut between the two leaves END
  # with the request still set, and the next boot runs the test again.
  if ((ended == 0)); then
    check "request byte without a logged END" "$(machine_request)" 3
  elif [ "$(machine_request)" = 3 ]; then
    echo "the cut fell between the logged END and the cleared request"
    ended=0
  else
    check "request byte after a logged END" "$(machine_request)" 0
  fi
  cp "$MACHINE/log.txt" "$MACHINE/log-after-cut.txt"

  # The next boot of the same card.
  boot_to_end emmc.tail=1 || return 1
  read_log
  check_lines_whole
  local before
  before=$(wc -l <"$MACHINE/log-after-cut.txt")
  [ "$(head -n "$before" "$MACHINE/log.txt")" = "$(cat "$MACHINE/log-after-cut.txt")" ] ||
    fail "the second boot changed what the first run had left in the log"
  tail -n +$((before + 1)) "$MACHINE/log.txt" >"$MACHINE/log-second.txt"
  if ((ended)); then
    check "second boot: exit status" "$(exit_statuses)" 255
    check "second boot: its log" "$(cat "$MACHINE/log-second.txt")" "
--- open kest_emmc_test_log file ok! ---

 value of proinfo pe_flag : 0
 value of proinfo illegal"
  else
    check "second boot: exit status" "$(exit_statuses)" 0
    cp "$MACHINE/log-second.txt" "$MACHINE/log.txt"
    if diff <(endurance_lines 1000000) <(log_without_timings) >"$MACHINE/log.diff"; then
      echo "ok: the second boot ran the test again to its end"
    else
      fail "the second boot's log differs from a complete run:"$'\n'"$(cat "$MACHINE/log.diff")"
    fi
    check "second boot: request byte" "$(machine_request)" 0
    check "second boot: userdata" "$(machine_userdata)" "all 0x7f"
  fi
}

case_cut-write() { power_cut '^log\| Trying WRITE f0 ' 1500; }
case_cut-read() { power_cut '^log\| Trying READ 80 ' 1500; }
case_cut-after-end() { power_cut '^log\| \[PE_TEST\]: END of All Test' 0; }

# --- every crash state of a recorded run ----------------------------------------------------

# A run recorded write by write (MACHINE_DISK sd-log or virtio-log, see machine.sh) on a card
# with 4 MiB of userdata and a 4 MiB log partition, its states checked by replay_check.py;
# then three seeded states boot again.
#   replay_run NAME DISK REQUEST FILL EXIT_STATUS [KERNEL ARGUMENTS...]
replay_run() {
  local name=$1 disk=$2 request=$3 fill=$4 status=$5
  shift 5
  command -v python3 >/dev/null || machine_missing "no python3 on this machine (tools/install-deps.sh installs it)"
  local seed=${SYSTEM_SEED:-$(($(date +%s%N) % 1000000))} order=prefix
  [ "$disk" = virtio-log ] && order=cache
  echo "seed $seed (SYSTEM_SEED=$seed repeats it)"
  KESTFS_MIB=4
  machine_new_card "$request" 4 "$fill" || return 1
  cp "$MACHINE/card.img" "$MACHINE/card.base"
  MACHINE_DISK=$disk boot_to_end "$@" || return 1
  check "$name: exit status" "$(exit_statuses)" "$status"
  read_log
  check_lines_whole
  echo "$name: $(wc -l <"$MACHINE/log.txt") log lines, request byte $(machine_request), $(du -m "$MACHINE/card.wlog" | cut -f1) MB recorded"
  mkdir -p "$MACHINE/states"
  # For bench/: what the checks cost (they run two at a time).
  local TIMEFORMAT="$name: the replay took %R s (CPU: %U s user, %S s system)"
  time python3 "$SYSTEM_SRC/replay_check.py" --name "$name" --order "$order" --seed "$seed" \
    --base "$MACHINE/card.base" --wlog "$MACHINE/card.wlog" --final "$MACHINE/card.img" \
    --kestfs "$KESTFS_OFFSET" $((KESTFS_MIB << 20)) --request $(((1 << 20) + PE_FLAG_OFFSET)) \
    --states 3 --state-dir "$MACHINE/states" ||
    fail "$name: crash states that break the rules (above)"
  rm -f "$MACHINE/card.wlog" "$MACHINE/card.base"

  local state
  for state in "$MACHINE"/states/state-*.txt; do
    [ -e "$state" ] || { fail "$name: no states to boot again"; return 1; }
    mv "${state%.txt}.img" "$MACHINE/card.img"
    next_boot "$name, $(basename "$state" .txt) ($(cat "$state"))" "$request" "$status"
  done
}

# Boots the card as a cut left it (plain SD card) and checks that the next run ends as it
# must: the test again while the request is set, the illegal request after a finished run.
#   next_boot WHAT REQUEST EXIT_STATUS_OF_A_RUN
next_boot() {
  local what=$1 request=$2 status=$3 left bytes
  left=$(machine_request)
  read_log
  cp "$MACHINE/log.txt" "$MACHINE/log-at-cut.txt"
  bytes=$(stat -c %s "$MACHINE/log-at-cut.txt")
  echo "$what: request byte $left, $(grep -c '' "$MACHINE/log-at-cut.txt") log lines"
  boot_to_end || return 1
  read_log
  cmp -s -n "$bytes" "$MACHINE/log-at-cut.txt" "$MACHINE/log.txt" ||
    fail "$what: the next boot changed what the cut had left in the log"
  tail -c +$((bytes + 1)) "$MACHINE/log.txt" >"$MACHINE/log-next.txt"
  if [ "$left" = 0 ]; then
    check "$what: next boot, exit status" "$(exit_statuses)" 255
    check "$what: next boot, its log" "$(cat "$MACHINE/log-next.txt")" "
--- open kest_emmc_test_log file ok! ---

 value of proinfo pe_flag : 0
 value of proinfo illegal"
    return
  fi
  check "$what: request byte at the cut" "$left" "$request"
  check "$what: next boot, exit status" "$(exit_statuses)" "$status"
  if [ "$status" = 0 ]; then
    cp "$MACHINE/log-next.txt" "$MACHINE/log.txt"
    diff <(endurance_lines 400000) <(log_without_timings) >"$MACHINE/log.diff" ||
      fail "$what: the next run's log differs from a complete run:"$'\n'"$(cat "$MACHINE/log.diff")"
    check "$what: next boot, request byte" "$(machine_request)" 0
    check "$what: next boot, userdata" "$(machine_userdata)" "all 0x7f"
  else
    grep -qx '  Trying BLKZEROOUT\.\.\.  Done' "$MACHINE/log-next.txt" ||
      fail "$what: the next run did not fail and wipe:"$'\n'"$(cat "$MACHINE/log-next.txt")"
    check "$what: next boot, request byte" "$(machine_request)" "$request"
    check "$what: next boot, userdata" "$(machine_userdata)" "all 0x00"
  fi
}

case_replay-endurance() { replay_run "SD card, endurance run" sd-log 3 0 0; }
# Old data (0x3c) where the read pass expects its pattern: a failing run and its wipe.
case_replay-wipe() { replay_run "SD card, failing run and wipe" sd-log 2 0x3c 255; }
case_replay-cache() {
  # No CID node on a virtio disk: the SD card's own.
  replay_run "virtio disk with a write cache, endurance run" virtio-log 3 0 0 emmc.cid=$SD_CID
}

# The report lines of each maker for what QEMU's SD card answers, values as N. The card takes
# GEN_CMD (CMD56) reads and answers each with a data block through the real host driver, so
# Micron, Kingston, Foresee and YMTC report in full (the wear page never reads 0x5A5A5A5A
# here, so Micron sends no third command, whose report has the same lines anyway). It
# refuses Samsung's vendor SWITCH (the kernel: "Card stuck being busy") and times out on
# Hynix's SEND_EXT_CSD (-110): their first command fails, ecode -2, and the run goes on.
health_report() {
  case $1 in
    15 | 90 | fe) echo "get bad block failed, ecode=-N" ;;
    13 | 70)
      printf '%s\n' "Runtime bad block             N" "Initial bad block             N" \
        "Remain spare block            N" "Cumulative Init Count         N" \
        "Read Reclaim  Count           N" "Total Written Data(*100M)     N" \
        "Power loss count              N" "Min SLC block erase           N" \
        "Max SLC block erase           N" "Avg SLC block erase           N" \
        "Total SLC block erase         N" "Min MLC block erase           N" \
        "Max MLC block erase           N" "Avg MLC block erase           N" \
        "Total MLC block erase         N"
      ;;
    88)
      printf '%s\n' "Runtime bad block            N" "Manufacture ID               N" \
        "Power-on count               N" "Total writen data(*128M)     N" \
        "Total read data(*128M)       N" "Raw card capacity(*MB)       N" \
        "Flash written data(*128M)    N"
      ;;
    9b)
      printf '%s\n' "UECC count                    N" "Mdata corruption              N" \
        "Read reclaim SLC              N" "Read reclaim TLC              N" \
        "VDT drop count                N" "Power loss count              N" \
        "Min SLC block erase           N" "Max SLC block erase           N" \
        "Avg SLC block erase           N" "Min TLC block erase           N" \
        "Max TLC block erase           N" "Avg TLC block erase           N" \
        "Total Read Data(*MB)          N" "Total Writ Data(*MB)          N" \
        "FFU Successful Count          N" "FFU Fail Count                N"
      ;;
  esac
}

case_health() {
  # One run per maker in one boot: init sets the request byte (1, one write pass over a small
  # userdata) and the CID text before each.
  local ids=(15 90 fe 13 70 88 9b) rest=0102030405060708090a0b0c0d0e0f cids=() id
  for id in "${ids[@]}"; do cids+=("$id$rest"); done
  machine_new_card 1 1 0 || return 1
  boot_to_end emmc.request=1 "emmc.cids=$(IFS=,; echo "${cids[*]}")" \
    androidboot.serialno=QEMU-PHONE-A || return 1
  check "exit statuses, one per maker" "$(exit_statuses)" "0 0 0 0 0 0 0"
  read_log
  echo "--- what the kernel said during the runs ---"
  console | grep -E '^=== run|^\[ *[0-9.]+\]' | sed 's/^/  /'
  local got want
  for id in "${ids[@]}"; do
    got=$(awk -v v="vendor id=0x$id" '$0 == v {on = 1; next} /^$/ {on = 0} on' "$MACHINE/log.txt" |
      sed -E 's/(0x[0-9a-f]+|[0-9]+)$/N/')
    # Then the standard wear line (an SD card publishes no life time estimate), the CID init
    # published and the serial the machine booted with.
    want=$(health_report "$id"; echo "eMMC life time estimate: not available"
      echo "eMMC CID: $id$rest"; echo "Phone serial: QEMU-PHONE-A")
    check "report of maker 0x$id" "$got" "$want"
    echo "$got" | grep -q . || fail "no report lines for maker 0x$id"
  done
  check "runs that reached their END line" \
    "$(grep -c -x '\[PE_TEST\]: END of All Test, and Format Partition\.' "$MACHINE/log.txt")" 7
  check "request byte" "$(machine_request)" 0
}

# What the program wrote to standard output ("out") or error ("err") in the run with the
# arguments ARGS (as init prints them: blanks between).
run_output() {  # run_output ARGS out|err
  console | awk -v head=", arguments $1 ===" -v prefix="$2| " '
    /^=== / { on = substr($0, length($0) - length(head) + 1) == head; next }
    on && index($0, prefix) == 1 { print substr($0, length(prefix) + 1) }'
}

# The names in the log partition's top folder but lost+found, as the next mount would see it.
kestfs_files() {
  local part=$MACHINE/kestfs.list
  dd if="$MACHINE/card.img" of="$part" bs=1M skip=$((KESTFS_OFFSET >> 20)) count="$KESTFS_MIB" status=none
  debugfs -R "ls -p /" "$part" 2>/dev/null | awk -F/ 'NF > 6 {print $6}' | grep -vx -e . -e .. -e lost+found
  rm -f "$part"
}

case_arguments() {
  # One boot, one run per argument list. The card asks for a write pass (request 1) over
  # userdata holding 0x3c, so a run that went on to the test would show on the card.
  local usage="usage: emmc_pe_test [--version | --help | --health | --address-check [--erase-userdata=BYTES]]"
  machine_new_card 1 1 0x3c || return 1
  boot_to_end emmc.cid=130102030405060708090a0b0c0d0e0f androidboot.serialno=QEMU-PHONE-A \
    emmc.args=--version,--help,--health,--bogus,--health:--version || return 1
  echo "--- what the runs printed ---"
  console | grep -E '^=== run|^(out|err)\| |^exit status' | sed 's/^/  /'
  check "exit statuses" "$(exit_statuses)" "0 0 0 2 2"

  check "--version: output" "$(run_output --version out)" "emmc_pe_test v0.1"
  check "--help: first line" "$(run_output --help out | head -1)" "$usage"
  # The Micron report as the card answers it (values as N), then the standard wear line:
  # an SD card publishes no life time estimate and no pre-EOL info; then the chip and the phone.
  check "--health: output" "$(run_output --health out | sed -E '2,$ s/(0x[0-9a-f]+|[0-9]+)$/N/')" \
    "$(printf '%s\n' "vendor id=0x13"; health_report 13; echo "eMMC life time estimate: not available"
      echo "eMMC CID: 130102030405060708090a0b0c0d0e0f"; echo "Phone serial: QEMU-PHONE-A")"
  local args
  for args in --version --help --health; do
    check "$args: standard error" "$(run_output "$args" err)" ""
  done
  check "--bogus: standard error" "$(run_output --bogus err)" \
    "emmc_pe_test: unknown argument '--bogus'"$'\n'"$usage"
  check "two arguments: standard error" "$(run_output "--health --version" err)" \
    "emmc_pe_test: one argument at most"$'\n'"$usage"
  for args in --bogus "--health --version"; do
    check "$args: output" "$(run_output "$args" out)" ""
  done

  # Nothing touched: the request, userdata, the log partition, the panel.
  check "request byte" "$(machine_request)" 1
  check "userdata" "$(machine_userdata)" "all 0x3c"
  read_log
  check "files on the log partition" "$(kestfs_files)" ""
  "$CACHE/screen_tool" blank "$MACHINE/screen.ppm" || fail "something was drawn on the panel"
}

case_panel() {
  # A portrait phone panel instead of the default 1280x800: the banner stays centred.
  machine_new_card 1 1 0 || return 1
  boot_to_end video=Virtual-1:720x1440 || return 1
  check "exit status" "$(exit_statuses)" 0
  check "screen geometry printed" "$(console | grep -m1 '^Screen is ')" "Screen is 720*1440"
  "$CACHE/screen_tool" check "$MACHINE/screen.ppm" pass "eMMC Test v0.1" "P/E cycle=1/1 " ||
    fail "the panel does not show PASS centred with the two text lines"
  head -c 20 "$MACHINE/screen.ppm" | grep -aq '^720 1440$' || fail "the panel is not 720x1440"
}

# --- the address check -----------------------------------------------------------------------

readonly ADDRESS_MIB=8

# The check's lines from its first one on, the nonce and timings made comparable.
address_lines() {
  sed -n '/^Address check: userdata /,$p' | sed -E \
    -e 's/^(Address check: userdata [0-9]+ bytes, nonce )[0-9a-f]{16}$/\1NONCE/' \
    -e 's/^----- Timestamp: [0-9]+s\.[0-9]+ms ,Speed: [0-9]+\.[0-9]{2}MB\/s-----$/TIMING/'
}

# The lines every finished check on this machine starts with.
address_passes() {
  printf '%s\n' "Address check: userdata $((ADDRESS_MIB << 20)) bytes, nonce NONCE" \
    "eMMC CID: $SD_CID" "Phone serial: QEMU-PHONE-A" \
    "Address check: writing every sector" "  Done" TIMING \
    "Address check: reading every sector" "  Done" TIMING
}

# The log holds the check's lines as the console showed them; nothing else but its header.
check_address_log() {
  local shown=$1
  read_log
  check "the log holds the console's lines" "$(address_lines <"$MACHINE/log.txt")" \
    "$(address_lines <<<"$shown")"
  check "nothing else in the log" "$(sed '/^Address check: userdata /,$d' "$MACHINE/log.txt" |
    grep -v -e '^$' -e '^--- open kest_emmc_test_log file ok! ---$')" ""
  check_lines_whole
}

# No two sectors of userdata on the card alike, and none left as the card was filled (0x5a).
userdata_sectors_unique() {
  { printf '5a%.0s' {1..512}; echo
    od -An -v -tx1 -w512 -j "$USERDATA_OFFSET" -N "$USERDATA_BYTES" "$MACHINE/card.img" | tr -d ' '
  } | sort | uniq -d | wc -l
}

case_address-check() {
  local bytes=$((ADDRESS_MIB << 20)) shown
  machine_new_card 3 "$ADDRESS_MIB" 0x5a || return 1
  boot_to_end androidboot.serialno=QEMU-PHONE-A \
    "emmc.args=--address-check,--address-check:--erase-userdata=$bytes" || return 1
  echo "--- what the runs printed ---"
  console | grep -E '^=== run|^(out|err)\| |^exit status' | sed 's/^/  /'
  check "exit statuses: the dry run, the check" "$(exit_statuses)" "2 0"
  run_output --address-check out | grep -q -- "emmc_pe_test --address-check --erase-userdata=$bytes\b" ||
    fail "the dry run does not give the command with userdata's size $bytes"
  shown=$(run_output "--address-check --erase-userdata=$bytes" out)
  check "the check's lines" "$(address_lines <<<"$shown")" "$(address_passes; echo "Address check: PASS")"
  check_address_log "$shown"
  check "request byte (untouched)" "$(machine_request)" 3
  check "userdata sectors alike or left unwritten" "$(userdata_sectors_unique)" 0
  "$CACHE/screen_tool" blank "$MACHINE/screen.ppm" || fail "the panel is not blank at the end"
}

# The wrapping card: wrap_nbd.py serves the card to QEMU, keeping KEEP bytes of userdata.
NBD_PID=
serve_wrapping_card() {
  local keep=$1 i
  python3 "$SYSTEM_SRC/wrap_nbd.py" "$MACHINE/card.img" "$MACHINE/card.sock" \
    --range "$USERDATA_OFFSET" "$USERDATA_BYTES" --keep "$keep" >"$MACHINE/nbd.log" 2>&1 &
  NBD_PID=$!
  for ((i = 0; i < 100; i++)); do
    [ -S "$MACHINE/card.sock" ] && return 0
    kill -0 "$NBD_PID" 2>/dev/null || break
    sleep 0.1
  done
  fail "the NBD server did not start: $(cat "$MACHINE/nbd.log")"
  return 1
}
stop_wrapping_card() {
  [ -n "$NBD_PID" ] || return 0
  kill "$NBD_PID" 2>/dev/null
  timeout 10 tail --pid="$NBD_PID" -f /dev/null || kill -KILL "$NBD_PID" 2>/dev/null
  wait "$NBD_PID" 2>/dev/null
  NBD_PID=
}

case_address-wrap() {
  command -v python3 >/dev/null || machine_missing "no python3 on this machine (tools/install-deps.sh installs it)"
  # Past a chunk and a sector: the excess wraps once onto the start of userdata.
  local bytes=$((ADDRESS_MIB << 20)) keep=$((0x500200)) shown x
  machine_new_card 3 "$ADDRESS_MIB" 0x5a || return 1
  serve_wrapping_card "$keep" || return 1
  MACHINE_DISK=sd-nbd boot_to_end androidboot.serialno=QEMU-PHONE-A \
    "emmc.args=--address-check:--erase-userdata=$bytes" || return 1
  check "exit status" "$(exit_statuses)" 1
  shown=$(run_output "--address-check --erase-userdata=$bytes" out)
  check "the check's lines" "$(address_lines <<<"$shown")" "$(address_passes
    for ((x = 0; x < 8 * 512; x += 512)); do
      printf 'Address check: sector at 0x%x holds the data written for sector 0x%x\n' "$x" $((x + keep))
    done
    echo "Address check: $(((bytes - keep) / 512)) bad sectors of $((bytes / 512))"
    echo "Address check: the part keeps $keep bytes and wraps beyond them"
    echo "Address check: FAIL")"
  check_address_log "$shown"
  check "request byte (untouched)" "$(machine_request)" 3

  # The gap the check closes: the endurance test, one value everywhere, passes the same card.
  MACHINE_DISK=sd-nbd boot_to_end || return 1
  stop_wrapping_card
  check "the endurance test on the wrapping card: exit status" "$(exit_statuses)" 0
  read_log
  check "the endurance test on the wrapping card: END lines in the log" \
    "$(count '\[PE_TEST\]: END of All Test, and Format Partition\.')" 1
  check "the endurance test on the wrapping card: request byte" "$(machine_request)" 0
}

"case_$CASE" || fail "case $CASE did not run to its checks"
[ ! -s "$MACHINE/pokes.log" ] || cat "$MACHINE/pokes.log"
if ((failures)); then
  echo "--- console ---"
  console | tail -30
  echo "$failures check(s) failed"
  exit 1
fi
echo "PASS: $CASE"
