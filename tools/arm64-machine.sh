#!/usr/bin/env bash
# Boots an emulated arm64 phone (Debian's arm64 kernel on qemu-system-aarch64, an SD card
# behind sdhci-pci, a DRM framebuffer) with the current phone build of emmc_pe_test on a new
# card, prints the console and the log the run left on the card, and leaves the panel as
# out/arm64-machine/screen.png.
#
#   tools/arm64-machine.sh [--request N] [--cid HEX] [--size MiB] [--panel WxH]
#
#   --request N   the request byte on proinfo (default 3: five write and read-verify cycles)
#   --cid HEX     the text of /proc/kest_mmc_cid, e.g. 13... for Micron (default: the card's own
#                 CID, whose maker 0xaa is none the program knows)
#   --size MiB    the size of userdata (default 32)
#   --panel WxH   the panel's resolution (default 1280x800)
#
# Exits with the program's exit status. Everything stays in out/arm64-machine/ (card.img,
# console.log, log.txt, screen.ppm, screen.png).
set -uo pipefail
cd "$(dirname "$0")/.."

request=3 cid=card size=32 panel=
usage() {
  sed -n '2,/^set -uo/p' "$0" | sed '$d; s/^# \{0,1\}//'
  exit 2
}
while (($#)); do
  case $1 in
    --request) request=${2:-} ;;
    --cid) cid=${2:-} ;;
    --size) size=${2:-} ;;
    --panel) panel=${2:-} ;;
    -h | --help) usage ;;
    *) echo "unknown option $1" >&2; usage ;;
  esac
  [ $# -ge 2 ] || { echo "$1 needs a value" >&2; exit 2; }
  shift 2
done
[[ $request =~ ^[0-9]+$ ]] && ((request <= 255)) || { echo "--request: a byte value, 0..255" >&2; exit 2; }
[[ $cid == card || $cid =~ ^[0-9a-fA-F]{2,32}$ ]] || { echo "--cid: hexadecimal text" >&2; exit 2; }
[[ $size =~ ^[0-9]+$ ]] && ((size >= 1 && size <= 4096)) || { echo "--size: MiB, 1..4096" >&2; exit 2; }
[[ -z $panel || $panel =~ ^[0-9]+x[0-9]+$ ]] || { echo "--panel: WIDTHxHEIGHT" >&2; exit 2; }

machine_missing() {
  echo "cannot start the machine: $*" >&2
  exit 1
}
# shellcheck source=../tests/system/machine.sh
source tests/system/machine.sh

machine_check_host
echo "building the phone binary (preset arm64)"
{ cmake --preset arm64 >/dev/null && cmake --build --preset arm64 --target emmc_pe_test >/dev/null; } ||
  { echo "the arm64 build failed" >&2; exit 1; }
CACHE=build/arm64/system
machine_prepare || { echo "could not prepare the machine in $CACHE" >&2; exit 1; }

MACHINE=$PWD/out/arm64-machine
rm -rf "$MACHINE"
mkdir -p "$MACHINE"
machine_add_program build/arm64/phone/emmc_pe_test || exit 1
machine_new_card "$request" "$size" 0 || exit 1

args=(emmc.cid="$(echo "$cid" | tr 'A-F' 'a-f')")
[ -z "$panel" ] || args+=("video=Virtual-1:$panel")
echo "booting (request byte $request, userdata $size MiB, kernel $(cat "$CACHE/kernel-version"))"
machine_boot "${args[@]}"
trap 'machine_stop cut' INT TERM
tail --pid="$MACHINE_PID" -n +1 -F "$MACHINE/console.log" 2>/dev/null | sed -u '/^=== done ===/q' &
follower=$!
machine_wait_for '^=== done ===' 3600
waited=$?
wait "$follower" 2>/dev/null
if ((waited == 0)); then
  machine_screendump || echo "no screendump"
  machine_stop quit
else
  machine_stop cut
fi
trap - INT TERM

status=$(machine_console_lines | sed -n 's/^exit status //p' | tail -1)
echo
echo "--- /kestfs/$LOG_NAME on the card ---"
if machine_read_log; then cat "$MACHINE/log.txt"; else echo "(the log partition does not check clean)"; fi
echo "--- the card after the run ---"
echo "request byte: $request -> $(machine_request)"
echo "userdata ($size MiB): $(machine_userdata)"
if [ -s "$MACHINE/screen.ppm" ] && "$CACHE/screen_tool" png "$MACHINE/screen.ppm" "$MACHINE/screen.png"; then
  echo "screen: $MACHINE/screen.png"
fi
echo "exit status: ${status:-none (the program did not finish)}"
[ -n "$status" ] || exit 1
exit "$status"
