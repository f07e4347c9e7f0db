#!/usr/bin/env bash
# The program's passes against fio on one loop device, interleaved and repeated:
#   write run (request byte 1)        vs  fio --rw=write --bs=512k --ioengine=psync --fsync=1
#   read-verify run (request byte 2)  vs  fio --rw=read  --bs=512k --ioengine=psync   (both cold)
# and the program's CPU time per GiB verified and peak resident memory.
#
#   sudo bench/io_vs_fio.sh [SIZE_MIB] [ROUNDS]      (defaults: 256 MiB, 15 rounds)
#
# Needs the host build (cmake --preset dev && cmake --build --preset dev); EMMC_PE_TEST overrides
# the binary. The program's device paths are fixed, so each run happens in a private mount
# namespace with a tmpfs over /dev holding only the userdata node (the loop device) and a proinfo
# link to a file in the bench's temporary directory. Nothing else is touched: the temporary
# directory and the loop device go away on exit.
# BENCH_TMPDIR (default /var/tmp) holds the temporary directory; BENCH_BACKING_DIR, when set,
# holds the loop device's backing file instead (e.g. /dev/shm: a device at memory speed, which
# leaves only the software's own cost to compare).
set -euo pipefail

size_mib=${1:-256}
rounds=${2:-15}
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bin=${EMMC_PE_TEST:-$repo/build/dev/emmc_pe_test}
PE_FLAG_OFFSET=2883733

die() {
    echo "io_vs_fio: $*" >&2
    exit 1
}

[ "$(id -u)" -eq 0 ] || die "run as root (loop devices, a mount namespace, drop_caches)"
[ -x "$bin" ] || die "no $bin: build it first (cmake --preset dev && cmake --build --preset dev)"
[[ $size_mib =~ ^[0-9]+$ && $size_mib -ge 16 ]] || die "SIZE_MIB must be a number >= 16"
[[ $rounds =~ ^[0-9]+$ && $rounds -ge 1 ]] || die "ROUNDS must be a number >= 1"

missing=()
command -v fio >/dev/null || missing+=(fio)
[ -x /usr/bin/time ] || missing+=(time)
if ((${#missing[@]})); then
    echo "Installing: ${missing[*]}"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

tmp_base=${BENCH_TMPDIR:-/var/tmp}
backing_base=${BENCH_BACKING_DIR:-$tmp_base}
avail_mib=$(df --output=avail -m "$backing_base" | tail -1 | tr -d ' ')
((avail_mib > size_mib + 1024)) ||
    die "$backing_base has ${avail_mib} MiB free; need $((size_mib + 1024))"

work=$(mktemp -d "$tmp_base/emmc-bench.XXXXXX")
backing=""
loop=""
cleanup() {
    if [ -n "$loop" ]; then losetup -d "$loop" || echo "io_vs_fio: could not detach $loop" >&2; fi
    [ -n "$backing" ] && rm -f "$backing"
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

if [ -n "${BENCH_BACKING_DIR:-}" ]; then
    backing=$(mktemp "$BENCH_BACKING_DIR/emmc-bench-userdata.XXXXXX")
else
    backing=$work/userdata.img
fi
truncate -s "${size_mib}M" "$backing"
truncate -s 4M "$work/proinfo.img"
# Direct I/O to the backing file keeps a second copy of the data out of the page cache.
loop=$(losetup -f --show --direct-io=on "$backing")
dio=$(cat "/sys/block/$(basename "$loop")/loop/dio" 2>/dev/null || echo "?")
majmin=$(stat -c '%Hr %Lr' "$loop")

# Inside the namespace: the phone's two partitions by name, then the program under two timers
# (bash's for CPU time in milliseconds, GNU time for the peak resident set).
# shellcheck disable=SC2016 # expanded by the inner shell
namespace_script='
set -e
work=$1 majmin=$2 bin=$3
mount -t tmpfs -o mode=755 emmc-bench /dev
mknod -m 666 /dev/null c 1 3
mkdir -p /dev/block/by-name /dev/block/platform/bootdevice/by-name
mknod -m 600 /dev/block/userdata b $majmin
ln -s /dev/block/userdata /dev/block/platform/bootdevice/by-name/userdata
ln -s "$work/proinfo.img" /dev/block/by-name/proinfo
TIMEFORMAT="%3U %3S"
status=0
{ time /usr/bin/time -f %M -o "$work/rss" "$bin" >"$work/out" 2>&1 || status=$?; } 2>"$work/cpu"
exit $status
'

# Every run starts from a cold device: the loop device's page cache is written back and dropped
# (the backing file is read with direct I/O, so no other copy is cached). BENCH_DROP_CACHES=1
# also drops the whole page cache, at the price of disturbing everything else on the machine.
cold() {
    blockdev --flushbufs "$loop"
    if [ "${BENCH_DROP_CACHES:-0}" = 1 ]; then
        sync
        echo 3 >/proc/sys/vm/drop_caches
    fi
}

peak_rss_kib=0

# run_program REQUEST: one whole run; sets prog_mibs (the pass's own timing) and prog_cpu.
run_program() {
    # shellcheck disable=SC2059 # the request byte, as an octal escape
    printf "\\$(printf %03o "$1")" |
        dd of="$work/proinfo.img" bs=1 seek=$PE_FLAG_OFFSET conv=notrunc status=none
    cold
    if ! unshare --mount --propagation private bash -c "$namespace_script" bench \
        "$work" "$majmin" "$bin" || ! grep -q "END of All Test" "$work/out"; then
        cat "$work/out" >&2
        die "the program's run with request $1 failed"
    fi
    local t
    t=$(sed -n 's/^----- Timestamp: \([0-9]*\)s\.\([0-9]*\)ms .*/\1 \2/p' "$work/out" | tail -1)
    [ -n "$t" ] || die "no timing line in the program's output"
    prog_mibs=$(awk -v t="$t" -v s="$size_mib" 'BEGIN { split(t, a, " ");
        e = a[1] + a[2] / 1000; if (e <= 0) e = 0.001; printf "%.1f", s / e }')
    prog_cpu=$(cat "$work/cpu")
    local rss
    rss=$(tail -1 "$work/rss")
    ((rss > peak_rss_kib)) && peak_rss_kib=$rss
    return 0
}

# run_fio write|read: sets fio_mibs and fio_cpu_s (user + system seconds).
run_fio() {
    local extra=() f
    # The write leaves the program's pattern behind, so the runs may come in either order.
    [ "$1" = write ] && extra=(--fsync=1 --buffer_pattern=0xa5)
    cold
    fio --name=bench --filename="$loop" --rw="$1" --bs=512k --ioengine=psync "${extra[@]}" \
        --size="${size_mib}M" --output-format=terse --terse-version=3 >"$work/fio" ||
        die "fio --rw=$1 failed"
    # Terse v3: read kB and ms in fields 6 and 9, write in 47 and 50, CPU usr% and sys% in 88, 89.
    [ "$1" = write ] && f=47 || f=6
    read -r fio_mibs fio_cpu_s < <(awk -F';' -v f=$f '{ kb = $f; ms = $(f + 3);
        if (ms <= 0) ms = 1; usr = $88; sys = $89; sub("%", "", usr); sub("%", "", sys);
        printf "%.1f %.4f\n", kb / 1024 / (ms / 1000), (usr + sys) / 100 * ms / 1000 }' "$work/fio")
    local done_kb
    done_kb=$(awk -F';' -v f=$f '{ print $f }' "$work/fio")
    [ "$done_kb" -eq $((size_mib * 1024)) ] || die "fio moved $done_kb KiB, not $((size_mib * 1024))"
}

# quantile Q: the Q-quantile (0.5 the median) of the numbers on standard input, interpolated.
quantile() { sort -g | awk -v q="$1" '{ v[NR] = $1 } END { p = 1 + (NR - 1) * q; i = int(p);
    f = p - i; printf "%.4g\n", (i < NR) ? v[i] + f * (v[i + 1] - v[i]) : v[i] }'; }
median() { quantile 0.5; }
spread() { echo "$(quantile 0.25 <<<"$1") .. $(quantile 0.75 <<<"$1")"; }

echo "Machine: $(nproc) CPUs, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ //')," \
    "kernel $(uname -r), $(date -u '+%Y-%m-%d %H:%M UTC')"
echo "Device: $loop over a sparse file in $backing_base, ${size_mib} MiB, direct I/O to it: $dio"
echo "Program: $bin (request 1: write pass; request 2: read-verify pass; its own timing line)"
echo "fio: --bs=512k --ioengine=psync --size=${size_mib}M, --rw=write --fsync=1 --buffer_pattern=0xa5" \
    "| --rw=read"
echo

# The first write allocates the sparse file's blocks; it is not counted.
run_program 1
echo "Warm-up write: ${prog_mibs} MiB/s"
echo
printf '%-6s %14s %14s %7s   %14s %14s %7s\n' round "prog write" "fio write" ratio \
    "prog read" "fio read" ratio
w_ratios=() r_ratios=() cpu_user=() cpu_sys=() cpu_fio=() prog_w=() fio_w=() prog_r=() fio_r=()
for ((r = 1; r <= rounds; r++)); do
    # Alternate who goes first, so drift in the device or the host favours neither.
    if ((r % 2)); then
        run_program 1; pw=$prog_mibs
        run_fio write; fw=$fio_mibs
        run_program 2; pr=$prog_mibs; pc=$prog_cpu
        run_fio read; fr=$fio_mibs; fc=$fio_cpu_s
    else
        run_fio write; fw=$fio_mibs
        run_program 1; pw=$prog_mibs
        run_fio read; fr=$fio_mibs; fc=$fio_cpu_s
        run_program 2; pr=$prog_mibs; pc=$prog_cpu
    fi
    wr=$(awk -v a="$pw" -v b="$fw" 'BEGIN { printf "%.3f", a / b }')
    rr=$(awk -v a="$pr" -v b="$fr" 'BEGIN { printf "%.3f", a / b }')
    prog_w+=("$pw") fio_w+=("$fw") prog_r+=("$pr") fio_r+=("$fr")
    w_ratios+=("$wr")
    r_ratios+=("$rr")
    read -r u s <<<"$pc"
    cpu_user+=("$u")
    cpu_sys+=("$s")
    cpu_fio+=("$fc")
    printf '%-6s %9s MiB/s %9s MiB/s %7s   %9s MiB/s %9s MiB/s %7s\n' "$r" "$pw" "$fw" "$wr" \
        "$pr" "$fr" "$rr"
done

gib=$(awk -v s="$size_mib" 'BEGIN { print s / 1024 }')
per_gib() { awk -v v="$1" -v g="$gib" 'BEGIN { printf "%.3f", v / g }'; }
w_med=$(printf '%s\n' "${w_ratios[@]}" | median)
r_med=$(printf '%s\n' "${r_ratios[@]}" | median)
pw_med=$(printf '%s\n' "${prog_w[@]}" | median)
fw_med=$(printf '%s\n' "${fio_w[@]}" | median)
pr_med=$(printf '%s\n' "${prog_r[@]}" | median)
fr_med=$(printf '%s\n' "${fio_r[@]}" | median)
u_med=$(printf '%s\n' "${cpu_user[@]}" | median)
s_med=$(printf '%s\n' "${cpu_sys[@]}" | median)
f_med=$(printf '%s\n' "${cpu_fio[@]}" | median)
echo
w_all=$(printf '%s\n' "${w_ratios[@]}")
r_all=$(printf '%s\n' "${r_ratios[@]}")
echo "Program / fio, median of $rounds rounds (middle half of the rounds in brackets):"
echo "  write run, fsync per 512 KiB chunk:  $w_med   [$(spread "$w_all")]   (goal >= 0.97)"
echo "  read-verify run, cold device:        $r_med   [$(spread "$r_all")]   (goal >= 0.95)"
echo "Median throughputs, MiB/s: write $pw_med (program) / $fw_med (fio);" \
    "read $pr_med (program) / $fr_med (fio)"
echo "CPU time per GiB verified (median): program user $(per_gib "$u_med") s +" \
    "system $(per_gib "$s_med") s; fio's plain read $(per_gib "$f_med") s"
echo "Peak resident set of the program: ${peak_rss_kib} KiB (goal < 4096 KiB)"
