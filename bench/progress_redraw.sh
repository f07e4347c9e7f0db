#!/usr/bin/env bash
# Instructions per progress redraw, the drawing as it is against the drawing of REV (default:
# the commit before the cheap redraw), both counted by callgrind on this machine.
#   bench/progress_redraw.sh [REV]
set -euo pipefail
cd "$(dirname "$0")/.."
rev=${1:-0b3524b}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/old/src/display" "$work/old/include"
cp -r include/. "$work/old/include/"
for f in src/display/render.cpp src/display/framebuffer.cpp include/display.h; do
  git show "$rev:$f" >"$work/old/$f"
done
build() {  # build OUT SRC-ROOT
  c++ -std=gnu++20 -O2 -fno-exceptions -fno-rtti -I"$2/include" -o "$1" bench/progress_redraw.cpp \
    "$2/src/display/render.cpp" "$2/src/display/framebuffer.cpp" src/display/font_32x32.cpp \
    src/display/banners.cpp src/os/os_device.cpp
}
build "$work/new.bin" .
build "$work/old.bin" "$work/old"
count() {  # instructions inside draw_progress and clear_progress, all their callees included
  valgrind --tool=callgrind --callgrind-out-file="$work/cg.out" \
    --toggle-collect='draw_progress*' --toggle-collect='clear_progress*' "$1" 2>/dev/null
  callgrind_annotate "$work/cg.out" 2>/dev/null | awk '/PROGRAM TOTALS/ { gsub(",", "", $1); print $1 }'
}
old=$(count "$work/old.bin")
new=$(count "$work/new.bin")
echo "one pass's progress row (101 redraws and the blanking), instructions:"
echo "  $rev: $old ($((old / 101)) a redraw)"
echo "  now:     $new ($((new / 101)) a redraw)"
awk -v o="$old" -v n="$new" 'BEGIN { printf "  %.1fx fewer\n", o / n }'
