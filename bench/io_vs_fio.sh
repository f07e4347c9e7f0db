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

# shellcheck source=lib/loop_bench.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib/loop_bench.sh"
bench_setup io_vs_fio "${1:-256}" "${2:-15}"
PE_FLAG_OFFSET=2883733

peak_rss_kib=0

# run_program REQUEST: one whole run; sets prog_mibs (the pass's own timing) and prog_cpu.
run_program() {
    # shellcheck disable=SC2059 # the request byte, as an octal escape
    printf "\\$(printf %03o "$1")" |
        dd of="$work/proinfo.img" bs=1 seek=$PE_FLAG_OFFSET conv=notrunc status=none
    cold
    # shellcheck disable=SC2119 # the request byte says what to do, no arguments
    if ! bench_program || ! grep -q "END of All Test" "$work/out"; then
        cat "$work/out" >&2
        die "the program's run with request $1 failed"
    fi
    local t
    t=$(program_timings | tail -1)
    [ -n "$t" ] || die "no timing line in the program's output"
    # shellcheck disable=SC2086 # seconds and milliseconds
    prog_mibs=$(mib_per_s $t)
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
    # Terse v3: read kB in field 6, write in 47.
    [ "$1" = write ] && f=47 || f=6
    read -r fio_mibs fio_cpu_s < <(fio_figures $f)
    fio_moved_all $f
}

bench_describe_machine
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
    wr=$(ratio "$pw" "$fw")
    rr=$(ratio "$pr" "$fr")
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
