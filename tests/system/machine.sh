# An emulated arm64 phone: Debian's arm64 kernel on qemu-system-aarch64 (-M virt), an SD card
# behind sdhci-pci holding proinfo, userdata and an ext4 log partition, and a bochs-display
# DRM framebuffer. Sourced by tests/system/system_test.sh and tools/arm64-machine.sh.
#
# Functions set or use:
#   CACHE     directory for the kernel, busybox, initrd and host helpers (fetched once)
#   MACHINE   directory of one machine: card.img, console.log, monitor pipes, screen.ppm
# A function that cannot go on because something is missing calls machine_missing, which the
# caller defines (the tests skip, the command for people stops with the reason).

readonly PE_FLAG_OFFSET=2883733
readonly LOG_NAME=kest_emmctest.log
readonly MODULES=(sdhci-pci crc32c_generic ext4 bochs virtio_pci virtio_blk)
SYSTEM_SRC=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
readonly SYSTEM_SRC
readonly PROJECT_SRC=$SYSTEM_SRC/../..

# Partition sizes in MiB; the card is the next power of two above them (QEMU's SD card
# takes nothing else).
PROINFO_MIB=4
KESTFS_MIB=16

machine_check_host() {
  local tool
  for tool in qemu-system-aarch64 sfdisk cpio gzip depmod modprobe mkfs.ext4 debugfs e2fsck \
    dpkg-deb apt-get apt-cache c++ pkg-config; do
    command -v "$tool" >/dev/null || machine_missing "no $tool on this machine (tools/install-deps.sh installs it)"
  done
  pkg-config --exists libpng || machine_missing "no libpng for the host (libpng-dev)"
  dpkg --print-foreign-architectures | grep -qx arm64 ||
    machine_missing "the arm64 architecture is not added to dpkg (dpkg --add-architecture arm64; apt-get update)"
}

# Fetches the arm64 kernel and busybox once and builds the initrd and the host helpers into
# CACHE. Several callers may start at once: one fetches, the others wait for it.
machine_prepare() {
  mkdir -p "$CACHE"
  CACHE=$(cd "$CACHE" && pwd)
  exec 8>"$CACHE/.lock"
  flock 8
  local ok=0
  if [ ! -s "$CACHE/vmlinuz" ] || [ ! -s "$CACHE/root/modules/order" ] ||
    [ "$(cat "$CACHE/modules-wanted" 2>/dev/null)" != "${MODULES[*]}" ]; then
    # A new set of modules wants a new initrd too.
    machine_fetch && rm -f "$CACHE/initrd.gz" || ok=1
  fi
  if ((ok == 0)) && { [ ! -s "$CACHE/initrd.gz" ] || [ "$SYSTEM_SRC/init" -nt "$CACHE/initrd.gz" ]; }; then
    machine_pack || ok=1
  fi
  ((ok == 0)) && { machine_build_helpers || ok=1; }
  flock -u 8
  return $ok
}

# The kernel to CACHE/vmlinuz; busybox and the modules, in load order, to CACHE/root.
machine_fetch() {
  local debs=$CACHE/debs root=$CACHE/root kernel_pkg
  rm -rf "$debs" "$root" "$CACHE/vmlinuz"
  mkdir -p "$debs" "$root"
  # The meta package names the current kernel; its ABI number changes with Debian's updates.
  kernel_pkg=$(apt-cache depends linux-image-arm64:arm64 2>/dev/null |
    sed -n 's/^ *Depends: \(linux-image-[0-9].*-arm64\)\(:arm64\)\?$/\1/p' | head -1)
  [ -n "$kernel_pkg" ] || machine_missing "apt knows no linux-image-arm64:arm64 (arm64 package lists missing: apt-get update)"
  echo "fetching $kernel_pkg:arm64 and busybox-static:arm64 into $debs"
  (cd "$debs" && apt-get download -q "$kernel_pkg:arm64" busybox-static:arm64 >/dev/null 2>"$debs/apt.err") ||
    machine_missing "apt-get download $kernel_pkg:arm64 busybox-static:arm64 failed: $(tail -1 "$debs/apt.err")"
  local deb
  for deb in "$debs"/*.deb; do dpkg-deb -x "$deb" "$debs/x" || return 1; done
  local version
  version=$(ls "$debs/x/lib/modules")

  mkdir -p "$root"/{bin,dev,proc,sys,kestfs,modules}
  cp "$debs/x/bin/busybox" "$root/bin/busybox" || return 1
  depmod -b "$debs/x" "$version" || return 1
  local m line order=()
  for m in "${MODULES[@]}"; do
    while read -r line; do
      [[ $line == builtin* ]] && continue
      line=${line#insmod }
      line=${line%% *}
      [[ " ${order[*]} " == *" $(basename "$line") "* ]] && continue
      cp "$line" "$root/modules/" || return 1
      order+=("$(basename "$line")")
    done < <(modprobe -d "$debs/x" -S "$version" --show-depends "$m")
  done
  printf '%s\n' "${order[@]}" >"$root/modules/order"
  echo "$version" >"$CACHE/kernel-version"
  echo "${MODULES[*]}" >"$CACHE/modules-wanted"
  cp "$debs/x/boot/vmlinuz-$version" "$CACHE/vmlinuz" || return 1
  rm -rf "$debs"
}

# The initrd: CACHE/root with the init script.
machine_pack() {
  local root=$CACHE/root
  cp "$SYSTEM_SRC/init" "$root/init" || return 1
  chmod 755 "$root/init" "$root/bin/busybox"
  (cd "$root" && find . | cpio -o -H newc --quiet | gzip -1) >"$CACHE/initrd.gz.new" || return 1
  mv "$CACHE/initrd.gz.new" "$CACHE/initrd.gz"
}

# Host helpers: the screen check and the PPM to PNG converter (libpng).
machine_build_helpers() {
  local src=$SYSTEM_SRC/screen_tool.cpp bin=$CACHE/screen_tool
  if [ ! -x "$bin" ] || [ "$src" -nt "$bin" ]; then
    # shellcheck disable=SC2046
    c++ -std=c++20 -O2 -Wall -I"$PROJECT_SRC/include" -o "$bin.new" "$src" \
      "$PROJECT_SRC/src/display/banners.cpp" "$PROJECT_SRC/src/display/font_32x32.cpp" \
      $(pkg-config --cflags --libs libpng) || return 1
    mv "$bin.new" "$bin"
  fi
}

# A new card in MACHINE/card.img: GPT with proinfo (request byte REQUEST), userdata of
# USERDATA_MIB filled with FILL (a byte value, or "zero"), and an empty ext4 kestfs.
#   machine_new_card REQUEST USERDATA_MIB FILL
machine_new_card() {
  local request=$1 userdata_mib=$2 fill=$3
  local card=$MACHINE/card.img total=$((1 + PROINFO_MIB + userdata_mib + KESTFS_MIB + 1)) size=1
  while ((size < total)); do size=$((size * 2)); done
  rm -f "$card"
  truncate -s "${size}M" "$card"
  sfdisk -q "$card" <<EOF || return 1
label: gpt
start=1MiB, size=${PROINFO_MIB}MiB, name=proinfo
size=${userdata_mib}MiB, name=userdata
size=${KESTFS_MIB}MiB, name=kestfs
EOF
  machine_layout "$userdata_mib"
  if [ "$fill" != zero ]; then
    head -c "$USERDATA_BYTES" /dev/zero | tr '\0' "\\$(printf '%03o' "$fill")" |
      dd of="$card" bs=1M seek=$((USERDATA_OFFSET >> 20)) conv=notrunc status=none
  fi
  rm -f "$MACHINE/kestfs.img"
  truncate -s "${KESTFS_MIB}M" "$MACHINE/kestfs.img"
  mkfs.ext4 -q -F -L kestfs "$MACHINE/kestfs.img" "${KESTFS_MIB}M" || return 1
  dd if="$MACHINE/kestfs.img" of="$card" bs=1M seek=$((KESTFS_OFFSET >> 20)) conv=notrunc status=none
  rm -f "$MACHINE/kestfs.img"
  machine_set_request "$request"
}

# Where the partitions of a card with USERDATA_MIB of userdata lie.
machine_layout() {
  USERDATA_OFFSET=$(((1 + PROINFO_MIB) << 20))
  USERDATA_BYTES=$(($1 << 20))
  KESTFS_OFFSET=$(((1 + PROINFO_MIB + $1) << 20))
}

machine_set_request() {
  printf "\\$(printf '%03o' "$1")" |
    dd of="$MACHINE/card.img" bs=1 seek=$(((1 << 20) + PE_FLAG_OFFSET)) conv=notrunc status=none
}

machine_request() {
  od -An -tu1 -j $(((1 << 20) + PE_FLAG_OFFSET)) -N1 "$MACHINE/card.img" | tr -d ' '
}

# Userdata as "all 0xNN" or where it first differs from its first byte.
machine_userdata() {
  local first
  first=$(od -An -tx1 -j "$USERDATA_OFFSET" -N1 "$MACHINE/card.img" | tr -d ' ')
  if cmp -s -n "$USERDATA_BYTES" -i "$USERDATA_OFFSET:0" "$MACHINE/card.img" \
    <(head -c "$USERDATA_BYTES" /dev/zero | tr '\0' "\\$(printf '%03o' "0x$first")"); then
    echo "all 0x$first"
  else
    echo "not uniform (starts with 0x$first)"
  fi
}

# The log as the next mount would see it: a copy of the partition, its journal replayed
# (e2fsck), then the file read with debugfs. Prints the log to MACHINE/log.txt and e2fsck's
# verdict to MACHINE/fsck.txt; fails when the file system is damaged beyond the journal.
machine_read_log() {
  local part=$MACHINE/kestfs.copy rc
  dd if="$MACHINE/card.img" of="$part" bs=1M skip=$((KESTFS_OFFSET >> 20)) count="$KESTFS_MIB" status=none
  e2fsck -fy "$part" >"$MACHINE/fsck.txt" 2>&1
  rc=$?
  debugfs -R "cat /$LOG_NAME" "$part" >"$MACHINE/log.txt" 2>/dev/null
  rm -f "$part"
  # 0: clean; 1: errors corrected, which is what replaying a journal reports.
  ((rc <= 1))
}

# The machine's initrd: the cached one with the program PHONE_BINARY appended as
# /emmc_pe_test (the kernel unpacks concatenated archives in turn).
machine_add_program() {
  rm -rf "$MACHINE/program"
  mkdir -p "$MACHINE/program"
  cp "$1" "$MACHINE/program/emmc_pe_test" || return 1
  (cd "$MACHINE/program" && echo emmc_pe_test | cpio -o -H newc --quiet | gzip -1) >"$MACHINE/program.gz"
  cat "$CACHE/initrd.gz" "$MACHINE/program.gz" >"$MACHINE/initrd.gz"
  rm -rf "$MACHINE/program" "$MACHINE/program.gz"
}

# Boots the card in the background. Kernel command line extras (e.g. emmc.cid=...) as
# arguments. Sets MACHINE_PID. MACHINE_DISK chooses how the card is attached:
#   sd          the SD card behind sdhci-pci (default)
#   sd-log      the same, every write, flush and discard recorded in MACHINE/card.wlog
#   virtio-log  a virtio disk with a write cache the guest flushes, recorded the same way
#   sd-nbd      the SD card, its contents served by an NBD server on MACHINE/card.sock
#               (tests/system/wrap_nbd.py: a card that wraps)
machine_boot() {
  local append="console=ttyAMA0 rdinit=/init quiet panic=-1 $*"
  # shellcheck disable=SC2054  # commas inside QEMU option values
  local disk=(-device sdhci-pci -drive "if=none,id=sd,file=$MACHINE/card.img,format=raw"
    -device sd-card,drive=sd)
  local recorder="driver=blklogwrites,node-name=sd,file.driver=file,file.filename=$MACHINE/card.img,log.driver=file,log.filename=$MACHINE/card.wlog,log-sector-size=512"
  case ${MACHINE_DISK:-sd} in
    sd-log) disk=(-device sdhci-pci -blockdev "$recorder" -device sd-card,drive=sd) ;;
    virtio-log)
      disk=(-blockdev "$recorder" -device virtio-blk-pci,drive=sd,write-cache=on)
      append+=" emmc.disk=vda"
      ;;
    sd-nbd)
      disk=(-device sdhci-pci
        -blockdev "driver=nbd,node-name=sd,server.type=unix,server.path=$MACHINE/card.sock"
        -device sd-card,drive=sd)
      ;;
  esac
  # blklogwrites appends to an existing file only.
  [ "${MACHINE_DISK:-sd}" = sd ] || { rm -f "$MACHINE/card.wlog"; touch "$MACHINE/card.wlog"; }
  rm -f "$MACHINE/console.log" "$MACHINE/monitor.in" "$MACHINE/monitor.out" "$MACHINE/screen.ppm"
  mkfifo "$MACHINE/monitor.in" "$MACHINE/monitor.out"
  # More QEMU arguments, split at blanks (bench/ counts time in instructions with -icount).
  local extra=()
  read -ra extra <<<"${MACHINE_QEMU_ARGS:-}"
  qemu-system-aarch64 "${extra[@]}" -M virt -cpu cortex-a57 -smp 2 -m 1024 -net none -no-reboot \
    -kernel "$CACHE/vmlinuz" -initrd "$MACHINE/initrd.gz" -append "$append" \
    -serial "file:$MACHINE/console.log" -display none \
    -chardev "pipe,id=mon,path=$MACHINE/monitor" -mon chardev=mon,mode=readline \
    "${disk[@]}" -device bochs-display,romfile= \
    </dev/null >"$MACHINE/qemu.log" 2>&1 &
  MACHINE_PID=$!
  # What the monitor answers must be read, or it stops once the pipe is full.
  cat "$MACHINE/monitor.out" >"$MACHINE/monitor.log" 2>/dev/null &
  MACHINE_MONITOR_READER=$!
}

# The console as lines: a carriage return starts a line too, as on a terminal (the program's
# progress line on its standard error, the serial console, is rewritten in place with them).
machine_console_lines() { tr '\r' '\n' 2>/dev/null <"$MACHINE/console.log"; }

# Waits until the console shows a line matching the extended regex PATTERN; fails when the
# machine stops first or after LIMIT seconds (default 240): a hang is a failure, not a wait.
machine_wait_for() {
  local pattern=$1 limit=${2:-240} waited=0 size=0 silent=0 now
  while ! machine_console_lines | grep -Eq -- "$pattern"; do
    # Twice here a machine sat idle before its first console line until something arrived on
    # its monitor; a harmless query after 20 s of silence wakes such a machine.
    now=$(stat -c %s "$MACHINE/console.log" 2>/dev/null || echo 0)
    if [ "$now" != "$size" ]; then
      size=$now silent=0
    elif ((++silent % 200 == 0)); then
      echo "console silent for $((silent / 10)) s while waiting for /$pattern/: monitor asked" >>"$MACHINE/pokes.log"
      machine_monitor "info status"
    fi
    if ! kill -0 "$MACHINE_PID" 2>/dev/null; then
      machine_console_lines | grep -Eq -- "$pattern" && return 0
      echo "the machine stopped before the console showed /$pattern/"
      return 1
    fi
    # The programs are done and the machine idles: what was not shown never will be.
    if [ "$pattern" != '^=== done ===' ] && machine_console_lines | grep -qx '=== done ==='; then
      machine_console_lines | grep -Eq -- "$pattern" && return 0
      echo "the machine finished its runs before the console showed /$pattern/"
      return 1
    fi
    if ((waited >= limit * 10)); then
      echo "no /$pattern/ on the console after ${limit}s"
      return 1
    fi
    sleep 0.1
    waited=$((waited + 1))
  done
}

# A command for the monitor. Opening the pipe would wait for ever once QEMU is gone.
machine_monitor() {
  timeout 5 bash -c 'printf "%s\n" "$1" >"$2"' _ "$*" "$MACHINE/monitor.in"
}

# The panel as a PPM in MACHINE/screen.ppm.
machine_screendump() {
  local i
  machine_monitor "screendump $MACHINE/screen.ppm"
  for i in $(seq 100); do
    # Complete once the file has its header and stops growing.
    if [ -s "$MACHINE/screen.ppm" ]; then
      local a b
      a=$(stat -c %s "$MACHINE/screen.ppm")
      sleep 0.1
      b=$(stat -c %s "$MACHINE/screen.ppm")
      [ "$a" = "$b" ] && return 0
    fi
    sleep 0.1
  done
  return 1
}

# Ends the machine: "quit" asks QEMU to stop, "cut" is a power cut (SIGKILL, nothing flushed).
machine_stop() {
  local how=${1:-quit}
  if kill -0 "$MACHINE_PID" 2>/dev/null; then
    if [ "$how" = cut ]; then
      kill -KILL "$MACHINE_PID"
    else
      machine_monitor quit
    fi
  fi
  wait "$MACHINE_PID" 2>/dev/null
  kill "$MACHINE_MONITOR_READER" 2>/dev/null
  wait "$MACHINE_MONITOR_READER" 2>/dev/null
  rm -f "$MACHINE/monitor.in" "$MACHINE/monitor.out"
}
