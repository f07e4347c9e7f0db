#!/usr/bin/env bash
# The program against fio on the emulated arm64 phone of the system tests (Debian's arm64
# kernel, the MMC stack over QEMU's SD card), on the same userdata, for the same work:
#   write pass (request 1: 0xA5, 512 KiB chunks, fsync each)
#       vs fio --rw=write --bs=512k --ioengine=psync --fsync=1 --verify=pattern --do_verify=0
#   read-verify pass (request 2)
#       vs the same fio job with --verify_only
# each from a cold page cache, in alternating order. QEMU runs with -icount shift=4,sleep=off:
# the guest's clock counts its instructions, so the figures are the cost of each code path and
# hardly move with the host's load.
#
#   bench/arm64_vs_fio.sh [ROUNDS] [USERDATA_MIB]     (default 3 rounds, 32 MiB)
#
# fio for arm64 is Debian's fio:arm64 with the shared libraries it loads, fetched with
# apt-get download and unpacked into the machine's initrd, never installed; the packages stay
# in build/arm64/fio, so a second run needs no network.
#
# Both windows are compared:
#   pass+close  the program's own timing line (its clock runs through the close of userdata,
#               which frees the partition's cached pages) against fio's run time plus that
#               last close, which fio's clock leaves out (timed in the guest with the device
#               held open across fio's run)
#   process     the guest's clock around each whole process, start to exit
# A variant of the program with its progress calls timed says what share of a pass drawing the
# progress row takes; one with them taken out shows the whole difference they make, the
# kernel's share included; two draw into plain memory, as a phone's framebuffer is mapped (one
# of them timed). None is part of the headline ratios.
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-3}
size=${2:-32}
[[ $rounds =~ ^[0-9]+$ ]] && ((rounds >= 1)) || { echo "ROUNDS: a number >= 1" >&2; exit 2; }
[[ $size =~ ^[0-9]+$ ]] && ((size >= 4 && size <= 1024)) || { echo "USERDATA_MIB: 4..1024" >&2; exit 2; }

machine_missing() {
  echo "cannot start the machine: $*" >&2
  exit 1
}
# shellcheck source=../tests/system/machine.sh
source tests/system/machine.sh
machine_check_host
command -v aarch64-linux-gnu-readelf >/dev/null || machine_missing "no aarch64-linux-gnu-readelf (binutils-aarch64-linux-gnu)"
echo "building the phone binary (preset arm64)"
cmake --preset arm64 >/dev/null && cmake --build --preset arm64 --target emmc_pe_test >/dev/null
CACHE=build/arm64/system
machine_prepare

FIO=$PWD/build/arm64/fio
BENCH=$PWD/build/arm64/bench
mkdir -p "$FIO/debs" "$BENCH"

# The package whose arm64 build holds SONAME: the one the host's own copy of it comes from.
soname_package() {
  dpkg -S "*/$1" 2>/dev/null | grep "/$(uname -m)-linux-gnu/\(.*/\)\?$1\$" | head -1 | cut -d: -f1
}

# Unpacks PACKAGE:arm64 into $FIO/x, downloading it unless build/arm64/fio/debs has it.
unpack() {
  local deb
  deb=$(find "$FIO/debs" -name "${1}_*_arm64.deb" | head -1)
  if [ -z "$deb" ]; then
    (cd "$FIO/debs" && apt-get download -q "$1:arm64" >/dev/null 2>"$FIO/apt.err") ||
      machine_missing "apt-get download $1:arm64 failed: $(tail -1 "$FIO/apt.err")"
    deb=$(find "$FIO/debs" -name "${1}_*_arm64.deb" | head -1)
  fi
  dpkg-deb -x "$deb" "$FIO/x"
}

# Where SONAME lies in the unpacked packages, if anywhere (some sit in a directory of their
# own, found through the RUNPATH of who loads them).
find_lib() {
  local d
  for d in lib/aarch64-linux-gnu usr/lib/aarch64-linux-gnu lib usr/lib; do
    [ -e "$FIO/x/$d/$1" ] && { echo "$FIO/x/$d/$1"; return 0; }
  done
  d=$(find "$FIO/x" -name "$1" | head -1)
  [ -n "$d" ] && echo "$d"
}

# fio and the closure of its DT_NEEDED entries into $FIO/root (bin/fio, lib/*), unpacking the
# package of each missing library as the walk finds it.
fetch_fio() {
  [ -x "$FIO/root/bin/fio" ] && [ -s "$FIO/root/libs" ] && return 0
  echo "fetching fio:arm64 and the libraries it loads into $FIO"
  rm -rf "$FIO/x" "$FIO/root"
  mkdir -p "$FIO/x" "$FIO/root/bin" "$FIO/root/lib"
  unpack fio
  local queue=("$FIO/x/usr/bin/fio") seen=" " file soname path pkg
  while ((${#queue[@]})); do
    file=${queue[0]}
    queue=("${queue[@]:1}")
    for soname in $(aarch64-linux-gnu-readelf -d "$file" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
      [[ $seen == *" $soname "* ]] && continue
      if ! path=$(find_lib "$soname"); then
        pkg=$(soname_package "$soname")
        [ -n "$pkg" ] || machine_missing "no package known for $soname (fio's closure; the host's fio tells which)"
        unpack "$pkg"
        path=$(find_lib "$soname") || machine_missing "$pkg:arm64 has no $soname"
      fi
      seen+="$soname "
      queue+=("$path")
    done
  done
  cp "$FIO/x/usr/bin/fio" "$FIO/root/bin/fio"
  for soname in $seen; do cp -L "$(find_lib "$soname")" "$FIO/root/lib/$soname"; done
  # The program interpreter, where fio asks for it.
  local interp
  interp=$(aarch64-linux-gnu-readelf -l "$FIO/root/bin/fio" | sed -n 's/.*Requesting program interpreter: \(.*\)\]/\1/p')
  mkdir -p "$FIO/root/interp$(dirname "$interp")"
  cp -L "$FIO/x$interp" "$FIO/root/interp$interp"
  echo "$interp" >"$FIO/root/interp-path"
  echo "$seen" | tr ' ' '\n' | sed '/^$/d' >"$FIO/root/libs"
  rm -rf "$FIO/x"
}
fetch_fio
echo "fio: $(wc -l <"$FIO/root/libs") shared libraries, $(du -sm "$FIO/root" | cut -f1) MiB"

# The guest's clock helper and the two variants of the program (only progress.cpp differs,
# built with the phone build's flags and linked against its libraries).
flags=(-O2 -g -DNDEBUG -fno-exceptions -fno-rtti -std=gnu++20 -Iinclude -include time.h)
aarch64-linux-gnu-gcc -std=c11 -D_GNU_SOURCE -O2 -static -Wall -Wextra -o "$BENCH/guest_timer" bench/arm64/guest_timer.c
# variant NAME SOURCE...: the program with these sources in place of the library's.
variant() {
  local name=$1 src objects=()
  shift
  for src in "$@"; do
    aarch64-linux-gnu-g++ "${flags[@]}" -c -o "${src%.cpp}.o" "$src"
    objects+=("${src%.cpp}.o")
  done
  aarch64-linux-gnu-g++ -O2 -static -o "$BENCH/emmc_pe_test.$name" build/arm64/CMakeFiles/emmc_pe_test.dir/src/driver/main.cpp.o \
    "${objects[@]}" build/arm64/libemmc_core.a build/arm64/libemmc_os_device.a
}
{
  sed -n '1,/^namespace {/p' src/exercise/progress.cpp | sed '$d'
  cat <<'CPP'
#include <sys/resource.h>
#include <time.h>
namespace {
long long bench_ns() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}
long long bench_draw_ns = 0, bench_clear_ns = 0, bench_pass_start = 0, bench_refresh_start = 0;
long long bench_faults = 0, bench_user_us = 0, bench_sys_us = 0;
int bench_draws = 0;
// Page faults and CPU time (user, system) of the process, added to the totals with SIGN.
void bench_usage(int sign) {
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    bench_faults += sign * (ru.ru_minflt + ru.ru_majflt);
    bench_user_us += sign * (ru.ru_utime.tv_sec * 1000000LL + ru.ru_utime.tv_usec);
    bench_sys_us += sign * (ru.ru_stime.tv_sec * 1000000LL + ru.ru_stime.tv_usec);
}
}  // namespace
extern long long bench_refresh_ns;
CPP
  sed -n '/^namespace {/,$p' src/exercise/progress.cpp |
    sed -e 's/^\( *\)draw_progress(text);/\1{ bench_usage(-1); long long t_ = bench_ns(); draw_progress(text); bench_draw_ns += bench_ns() - t_; bench_usage(1); ++bench_draws; }/' \
      -e 's/^\( *\)clear_progress();/\1{ long long t_ = bench_ns(); clear_progress(); bench_clear_ns = bench_ns() - t_;\
        fprintf(stderr, "progress: %d redraws %lld ns, blanking %lld ns, pass %lld ns, refresh requests %lld ns, page faults %lld, user %lld us, system %lld us\\n", bench_draws, bench_draw_ns, bench_clear_ns, bench_ns() - bench_pass_start, bench_refresh_ns - bench_refresh_start, bench_faults, bench_user_us, bench_sys_us);\
        bench_draws = 0; bench_draw_ns = 0; bench_faults = 0; bench_user_us = 0; bench_sys_us = 0; }/' \
      -e 's/^\( *\)pass_name = pass;/\1bench_pass_start = bench_ns(); bench_refresh_start = bench_refresh_ns;\n&/'
} >"$BENCH/progress.timed.cpp"
# The refresh request (FBIOPUT_VSCREENINFO), timed wherever it is made.
sed -e 's/^void refresh_screen() {$/long long bench_refresh_ns = 0;\
static void refresh_screen_untimed();\
void refresh_screen() {\
    struct timespec a, b;\
    clock_gettime(CLOCK_MONOTONIC, \&a);\
    refresh_screen_untimed();\
    clock_gettime(CLOCK_MONOTONIC, \&b);\
    bench_refresh_ns += (b.tv_sec - a.tv_sec) * 1000000000LL + (b.tv_nsec - a.tv_nsec);\
}\
static void refresh_screen_untimed() {/' src/display/render.cpp >"$BENCH/render.timed.cpp"
sed -e 's/^\( *\)draw_progress(text);/\1(void)text;/' -e 's/^\( *\)clear_progress();/\1(void)0;/' \
  src/exercise/progress.cpp >"$BENCH/progress.noprogress.cpp"
[ "$(grep -c 'bench_ns() - t_' "$BENCH/progress.timed.cpp")" = 2 ] && [ "$(grep -c bench_pass_start "$BENCH/progress.timed.cpp")" = 3 ] &&
  grep -q refresh_screen_untimed "$BENCH/render.timed.cpp" &&
  ! grep -q 'draw_progress(\|clear_progress(' "$BENCH/progress.noprogress.cpp" ||
  { echo "cannot instrument src/exercise/progress.cpp (the progress calls changed?)" >&2; exit 1; }
# Pixel memory as a phone's framebuffer driver maps it: plain memory, written without a fault.
# This machine's DRM framebuffer gives the program a shadow buffer with deferred I/O instead: the
# first write to each page after a flush faults, and a worker copies the written rows to the
# panel 20 times a second. The ioctls still go to the panel; only the memory drawn into differs.
sed -e 's/^\( *\)fb_mem = static_cast<unsigned char\*>(mem);$/\1fb_mem = static_cast<unsigned char*>(::mmap(nullptr, finfo.smem_len, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS | MAP_POPULATE, -1, 0));\
\1if (fb_mem == MAP_FAILED) fb_mem = static_cast<unsigned char*>(mem);/' \
  src/display/framebuffer.cpp >"$BENCH/framebuffer.plain.cpp"
grep -q MAP_POPULATE "$BENCH/framebuffer.plain.cpp" ||
  { echo "cannot instrument src/display/framebuffer.cpp (the mapping changed?)" >&2; exit 1; }
variant timed "$BENCH/progress.timed.cpp" "$BENCH/render.timed.cpp"
variant noprogress "$BENCH/progress.noprogress.cpp"
variant plainfb "$BENCH/framebuffer.plain.cpp"
variant plainfb.timed "$BENCH/framebuffer.plain.cpp" "$BENCH/progress.timed.cpp" "$BENCH/render.timed.cpp"

# The machine's initrd: the system tests' one with this bench in place of the program, and
# /bench holding the program, its variants, fio, its libraries and the clock helper.
MACHINE=$BENCH/machine
rm -rf "$MACHINE"
mkdir -p "$MACHINE/extra/bench/lib"
machine_add_program bench/arm64/guest.sh
cp build/arm64/phone/emmc_pe_test "$BENCH/emmc_pe_test.timed" "$BENCH/emmc_pe_test.noprogress" \
  "$BENCH/emmc_pe_test.plainfb" "$BENCH/emmc_pe_test.plainfb.timed" "$BENCH/guest_timer" "$FIO/root/bin/fio" "$MACHINE/extra/bench/"
cp "$FIO/root/lib/"* "$MACHINE/extra/bench/lib/"
cp -r "$FIO/root/interp/." "$MACHINE/extra/"
echo "$rounds" >"$MACHINE/extra/bench/rounds"
(cd "$MACHINE/extra" && find . | cpio -o -H newc --quiet | gzip -1) >>"$MACHINE/initrd.gz"
rm -rf "$MACHINE/extra"
machine_new_card 0 "$size" 0

echo "booting: $rounds rounds on $size MiB of userdata, QEMU with -icount shift=4,sleep=off"
MACHINE_QEMU_ARGS="-icount shift=4,sleep=off" machine_boot
trap 'machine_stop cut' INT TERM
if ! machine_wait_for '^=== done ===' $((600 + rounds * size * 20)) >"$MACHINE/wait.txt"; then
  machine_stop cut
  cat "$MACHINE/wait.txt" >&2
  tail -20 "$MACHINE/console.log" >&2
  exit 1
fi
machine_stop quit || true  # QEMU's own exit status says nothing here
trap - INT TERM

results=$MACHINE/results.txt
machine_console_lines | sed -n 's/^bench| //p' >"$results"
grep -q '^end' "$results" || { echo "the bench did not finish: $MACHINE/console.log" >&2; exit 1; }
python3 bench/arm64/report.py "$results" "$size"
