#!/usr/bin/env bash
# Runs the host build's address check (emmc_pe_test --address-check) on real block devices in a
# throwaway root (throwaway_root.sh): a plain loop device, which it must pass; a device that
# claims more than it keeps and wraps its offsets, which it must fail, naming the capacity; and
# a userdata that is mounted or held open exclusively, which it must refuse to touch.
#
#   address_check_test.sh EMMC_PE_TEST WRAP_FUSE CASE
#
# CASE: pass, wrap or busy. WRAP_FUSE is tests/kernel/wrap_fuse (built where libfuse3 is; where
# it is not, the build passes a path that names no file). The wrapping device is device-mapper's (a table of linear targets
# that all map onto one small loop device) where the host kernel has device-mapper, else a loop
# device over the one file wrap_fuse serves; EMMC_WRAP_DEVICE=dm or fuse chooses.
# Exit 0: passed; 1: failed; 77: skipped (the reason is printed).

set -euo pipefail

# shellcheck source=throwaway_root.sh
. "$(dirname "$0")/throwaway_root.sh"

readonly SECTORS=$((USERDATA_SIZE / 512))
# The capacities the wrapping device keeps: once past the end of a chunk and a sector (the
# excess wraps once), and a small part that wraps three times.
readonly WRAPS=($((0x1c0200)) $((1 << 20)))

# ---------------------------------------------------------------------------
# Outside: can this case run here at all?

dm_available() {
  command -v dmsetup >/dev/null && [ -e /dev/mapper/control ] && dmsetup version >/dev/null 2>&1
}

fuse_available() {
  [ -n "$1" ] && [ -x "$1" ] && [ -c /dev/fuse ] && grep -qw fuse /proc/filesystems
}

outside() {
  local bin=$1 wrap_fuse=$2 case=$3 kind=''
  [ -x "$bin" ] || { echo "FAIL: no program at $bin"; exit 1; }
  require_kernel_tier
  command -v timeout >/dev/null || skip "no timeout on this machine"
  case $case in
    wrap)
      case ${EMMC_WRAP_DEVICE:-} in
        dm) dm_available || skip "EMMC_WRAP_DEVICE=dm, but no device-mapper here (dmsetup, /dev/mapper/control)"
          kind=dm ;;
        fuse) fuse_available "$wrap_fuse" || skip "EMMC_WRAP_DEVICE=fuse, but no FUSE or no wrap_fuse ('$wrap_fuse')"
          kind=fuse ;;
        '')
          if dm_available; then
            kind=dm
          elif fuse_available "$wrap_fuse"; then
            kind=fuse
          else
            skip "no wrapping block device here: no device-mapper (dmsetup, /dev/mapper/control)," \
              "and no FUSE or no wrap_fuse (libfuse3-dev when building; given: '$wrap_fuse')"
          fi ;;
        *) echo "FAIL: EMMC_WRAP_DEVICE is '$EMMC_WRAP_DEVICE', not dm or fuse"; exit 1 ;;
      esac
      echo "wrapping device: $kind" ;;
    busy)
      command -v mkfs.ext4 >/dev/null || skip "no mkfs.ext4 on this machine (e2fsprogs)"
      command -v python3 >/dev/null || skip "no python3 on this machine (it holds userdata open with O_EXCL)" ;;
  esac
  in_throwaway_root "$case" "$0" "$bin" "$wrap_fuse" "$case" "$kind"
}

# ---------------------------------------------------------------------------
# Inside the private namespaces.

readonly CHECK_TIMEOUT=120
dm_names=()

cleanup_inside() {
  local name
  # Device-mapper devices are not the namespace's: they must go before the loop devices can.
  for name in "${dm_names[@]}"; do
    timeout 30 dmsetup remove --noudevsync --retry "$name" || echo "FAIL: cannot remove the device-mapper device $name"
  done
}

# Runs the program in the root with ARGS; sets `status`, `stdout_text` and `log_text`.
run_program() {
  status=0
  timeout "$CHECK_TIMEOUT" chroot "$root" /bin/emmc_pe_test "$@" >"$out/stdout" 2>"$out/stderr" ||
    status=$?
  ((status != 124)) || { echo "FAIL: emmc_pe_test $* still ran after ${CHECK_TIMEOUT}s"; exit 1; }
  stdout_text=$(<"$out/stdout")
  log_text=$(cat "$root/kestfs/kest_emmctest.log" 2>/dev/null || true)
  echo "--- emmc_pe_test $*: exit status $status; standard output:"
  sed 's/^/    /' "$out/stdout"
}

# The check's lines, from its first one: what the log and the terminal must both hold.
check_lines() { printf '%s\n' "$1" | sed -n '/^Address check: userdata /,$p'; }

# The lines as this test expects them: the nonce, the serial (the host's boot decides it) and
# the timings made comparable.
comparable() {
  check_lines "$1" | sed -E \
    -e 's/^(Address check: userdata [0-9]+ bytes, nonce )[0-9a-f]{16}$/\1NONCE/' \
    -e 's/^Phone serial: ([A-Za-z0-9._-]{1,32}|not available)$/Phone serial: SERIAL/' \
    -e 's/^----- Timestamp: [0-9]+s\.[0-9]+ms ,Speed: [0-9]+\.[0-9]{2}MB\/s-----$/TIMING/'
}

# The lines every finished check starts with.
passes_lines() {
  printf '%s\n' "Address check: userdata $USERDATA_SIZE bytes, nonce NONCE" \
    "eMMC CID: not available" "Phone serial: SERIAL" \
    "Address check: writing every sector" "  Done" TIMING \
    "Address check: reading every sector" "  Done" TIMING
}

# The log holds what the terminal showed, line for line, and nothing before it but its header.
check_log_is_stdout() {
  check "log written" test -e "$root/kestfs/kest_emmctest.log"
  check "the log holds the terminal's lines" equals "$(check_lines "$log_text")" \
    "$(check_lines "$stdout_text")"
  check "nothing in the log before the check but the header" equals \
    "$(printf '%s\n' "$log_text" | sed '/^Address check: userdata /,$d' | grep -v -e '^$' \
      -e '^--- open kest_emmc_test_log file ok! ---$' || true)" ""
}

# One line per sector of the userdata image, in hexadecimal.
sector_lines() { od -An -v -tx1 -w512 "$1" | tr -d ' '; }

# No two sectors of the image alike, and none still holding the fill byte 0x5A.
sectors_unique() {
  local dups
  dups=$({ printf '5a%.0s' {1..512}; echo; sector_lines "$1"; } | sort | uniq -d | wc -l)
  [ "$dups" -eq 0 ] || { echo "$dups sectors are not unique (or still hold the fill)"; return 1; }
}

# No sector of image A equals the same sector of image B.
sectors_all_differ() {
  local same
  same=$(paste -d' ' <(sector_lines "$1") <(sector_lines "$2") | awk '$1 == $2' | wc -l)
  [ "$same" -eq 0 ] || { echo "$same sectors hold the same bytes after both runs"; return 1; }
}

request_on_medium() {
  od -An -tu1 -j $PE_FLAG_OFFSET -N 1 "$img/proinfo.img" | tr -d ' \n'
}

set_request() {
  printf '%b' "\\0$(printf %03o "$1")" |
    dd of="${loop_dev[proinfo]}" bs=1 seek=$PE_FLAG_OFFSET conv=notrunc,fsync status=none
}

# The size the dry run printed in its command; fails when it printed none.
dry_run_size() {
  printf '%s\n' "$stdout_text" | grep -oE 'emmc_pe_test --address-check --erase-userdata=[0-9]+' |
    head -1 | sed 's/.*=//'
}

case_pass() {
  set_request 3
  cp "$img/proinfo.img" "$out/proinfo.before"

  # The dry run: it says what it would do and touches nothing.
  run_program --address-check
  check "dry run exits 2" equals "$status" 2
  check "dry run names userdata" contains "$stdout_text" "$USERDATA_PATH"
  check "dry run gives the command with userdata's size" equals "$(dry_run_size)" "$USERDATA_SIZE"
  check "dry run writes no log" test ! -e "$root/kestfs/kest_emmctest.log"
  check "dry run leaves userdata as it was" userdata_all 0x5A

  # The command the dry run printed, as an engineer would paste it.
  run_program --address-check "--erase-userdata=$(dry_run_size)"
  check "check exits 0" equals "$status" 0
  check "the check's lines" equals "$(comparable "$stdout_text")" \
    "$(passes_lines; echo "Address check: PASS")"
  check_log_is_stdout
  check "every sector written with bytes of its own" sectors_unique "$img/userdata.img"
  check "request byte untouched on the medium" equals "$(request_on_medium)" 3
  check "proinfo untouched" cmp "$img/proinfo.img" "$out/proinfo.before"
  check "no PMIC write" equals "$(<"$root/sys/devices/platform/mt-pmic/pmic_access")" ""

  # A second run: another nonce, so no sector holds what the first run left there.
  local first_nonce
  first_nonce=$(printf '%s\n' "$stdout_text" | sed -n 's/^Address check: userdata .*, nonce //p')
  cp "$img/userdata.img" "$out/userdata.first"
  run_program --address-check "--erase-userdata=$USERDATA_SIZE"
  check "second check exits 0" equals "$status" 0
  check "second check ends with PASS" ends_with "$stdout_text" $'\nAddress check: PASS'
  check "a new nonce" lacks "$stdout_text" "nonce $first_nonce"
  check "every sector differs from the first run's" sectors_all_differ "$img/userdata.img" \
    "$out/userdata.first"
}

# The wrapping device: USERDATA_SIZE bytes claimed, KEPT bytes of kept.img behind them, offset X
# landing on X mod KEPT. It replaces userdata's node in the root.
#   wrap_userdata KIND KEPT
wrap_userdata() {
  local kind=$1 kept=$2 kept_img=$img/kept-$2.img
  truncate -s "$kept" "$kept_img"
  rm -f "$root$USERDATA_PATH"
  if [ "$kind" = dm ]; then
    wrap_with_dm "$kept" "$kept_img"
  else
    wrap_with_fuse "$kept" "$kept_img"
  fi
  # The check's own description of the device: the size it claims.
  check "the wrapping device claims $USERDATA_SIZE bytes" equals \
    "$(blockdev --getsize64 "$root$USERDATA_PATH")" "$USERDATA_SIZE"
}

wrap_with_fuse() {
  local kept=$1 kept_img=$2 mnt=$work/fuse-$1 i
  mkdir -p "$mnt"
  # Served until the namespace ends; a loop device reading the file while the server is gone
  # gets errors, never a hang (the kernel aborts the connection when the server dies).
  "$wrap_fuse" "$kept_img" "$USERDATA_SIZE" "$mnt" -f -o allow_other >"$out/fuse-$kept.log" 2>&1 &
  local pid=$!
  for ((i = 0; i < 100; i++)); do
    timeout 5 test -e "$mnt/disk" && break
    kill -0 "$pid" 2>/dev/null || { echo "FAIL: wrap_fuse ended: $(cat "$out/fuse-$kept.log")"; exit 1; }
    sleep 0.1
  done
  timeout 5 test -e "$mnt/disk" || { echo "FAIL: wrap_fuse serves no $mnt/disk after 10 s"; exit 1; }
  attach userdata "$mnt/disk" "$USERDATA_PATH"
}

wrap_with_dm() {
  local kept=$1 kept_img=$2 name base table='' start len per=$(($1 / 512)) maj min
  name=emmc-wrap-$(basename "$work")-$kept
  base=$(losetup -f --show "$kept_img") || { echo "FAIL: losetup $kept_img"; exit 1; }
  echo "attached $base (kept $kept)"
  for ((start = 0; start < SECTORS; start += per)); do
    len=$((SECTORS - start < per ? SECTORS - start : per))
    table+="$start $len linear $base 0"$'\n'
  done
  timeout 30 dmsetup create --noudevsync "$name" <<<"$table" ||
    { losetup -d "$base"; echo "FAIL: dmsetup create $name"; exit 1; }
  dm_names+=("$name")
  # The device-mapper device holds it now; it goes when that is removed.
  losetup -d "$base"
  read -r maj min < <(dmsetup info -c --noheadings -o major,minor --separator ' ' "$name")
  mkdir -p "$(dirname "$root$USERDATA_PATH")"
  mknod -m 0660 "$root$USERDATA_PATH" b "$maj" "$min"
}

# The first bad sectors, as the check names them: each sector X below the wrap holds the data
# written last at an offset that lands on X, the highest X + k * KEPT below the claimed size.
#   wrap_sector_lines KEPT
wrap_sector_lines() {
  local kept=$1 x last
  for ((x = 0; x < 8 * 512; x += 512)); do
    last=$(( x + (USERDATA_SIZE - 512 - x) / kept * kept ))
    printf 'Address check: sector at 0x%x holds the data written for sector 0x%x\n' "$x" "$last"
  done
}

case_wrap() {
  local kind=$1 kept bad
  for kept in "${WRAPS[@]}"; do
    echo "=== a part that keeps $kept of its $USERDATA_SIZE bytes"
    wrap_userdata "$kind" "$kept"
    rm -f "$root/kestfs/kest_emmctest.log"
    run_program --address-check "--erase-userdata=$USERDATA_SIZE"
    check "keeps $kept: exit 1" equals "$status" 1
    # Every sector below the claimed size less the kept part is overwritten later.
    bad=$(((USERDATA_SIZE - kept) / 512))
    check "keeps $kept: the check's lines" equals "$(comparable "$stdout_text")" \
      "$(passes_lines; wrap_sector_lines "$kept"
        echo "Address check: $bad bad sectors of $SECTORS"
        echo "Address check: the part keeps $kept bytes and wraps beyond them"
        echo "Address check: FAIL")"
    check_log_is_stdout
  done
}

# Userdata mounted, then held open with O_EXCL by another process: refused, untouched.
case_busy() {
  local holder
  mkfs.ext4 -q -F -E lazy_itable_init=0,lazy_journal_init=0 "${loop_dev[userdata]}" ||
    { echo "FAIL: mkfs.ext4"; exit 1; }
  mkdir -p "$work/mnt"
  for holder in mounted held; do
    echo "=== userdata $holder"
    local pid=''
    if [ $holder = mounted ]; then
      mount -t ext4 "${loop_dev[userdata]}" "$work/mnt" || { echo "FAIL: mount userdata"; exit 1; }
      echo kept >"$work/mnt/file"
      sync
    else
      # shellcheck disable=SC2016 # the holder's own program
      python3 -c 'import os, sys, time
fd = os.open(sys.argv[1], os.O_RDONLY | os.O_EXCL)
print("held", flush=True)
time.sleep(120)' "${loop_dev[userdata]}" >"$out/holder" 2>&1 &
      pid=$!
      local i
      for ((i = 0; i < 100; i++)); do
        grep -q held "$out/holder" && break
        kill -0 $pid 2>/dev/null || { echo "FAIL: the holder ended: $(cat "$out/holder")"; exit 1; }
        sleep 0.1
      done
      grep -q held "$out/holder" || { echo "FAIL: the holder did not open userdata in 10 s"; exit 1; }
    fi
    cp "$img/userdata.img" "$out/userdata.before"
    rm -f "$root/kestfs/kest_emmctest.log"
    run_program --address-check "--erase-userdata=$USERDATA_SIZE"
    check "$holder: exit 255" equals "$status" 255
    check "$holder: refused at the open" ends_with "$stdout_text" \
      "Address check: cannot open userdata: Device or resource busy
Address check: not finished"
    check "$holder: nothing written before the open" lacks "$stdout_text" "writing every sector"
    check "$holder: userdata untouched" cmp "$img/userdata.img" "$out/userdata.before"
    if [ $holder = mounted ]; then
      check "mounted: the file system's file kept" equals "$(<"$work/mnt/file")" kept
      umount "$work/mnt" || { echo "FAIL: umount userdata"; exit 1; }
    else
      kill "$pid"
      wait "$pid" 2>/dev/null || true
    fi
  done
}

inside() {
  work=$1
  local bin=$2 case=$4 kind=${5:-}
  wrap_fuse=$3
  trap cleanup_inside EXIT
  build_root "$bin" no 0x5A
  case $case in
    pass) case_pass ;;
    wrap) case_wrap "$kind" ;;
    busy) case_busy ;;
    *) echo "FAIL: unknown case $case"; exit 1 ;;
  esac
  echo "PASS: $case"
}

if [ "${1:-}" = --inside ]; then
  shift
  inside "$@"
else
  [ $# -eq 3 ] || { echo "usage: $0 EMMC_PE_TEST WRAP_FUSE CASE" >&2; exit 2; }
  outside "$@"
fi
