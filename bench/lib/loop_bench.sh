# shellcheck shell=bash
# Sourced by the benchmarks that run the host build against fio on one loop device
# (io_vs_fio.sh, address_check_vs_fio.sh): checks, the device, the private namespace the
# program runs in, cold starts and the statistics.
#
# The caller runs `bench_setup NAME SIZE_MIB ROUNDS`; afterwards $loop is the device, $work the
# temporary directory, $bin the program, $size_mib and $rounds the numbers checked. The program's device paths
# are fixed, so each run happens in a private mount namespace with a tmpfs over /dev holding
# only the userdata node (the loop device) and a proinfo link to a file in the temporary
# directory. The temporary directory and the loop device go away on exit, also on Ctrl-C.
# BENCH_TMPDIR (default /var/tmp) holds the temporary directory; BENCH_BACKING_DIR, when set,
# holds the loop device's backing file instead (e.g. /dev/shm: a device at memory speed).

bench_repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
bin=${EMMC_PE_TEST:-$bench_repo/build/dev/emmc_pe_test}
bench_name=bench

die() {
    echo "$bench_name: $*" >&2
    exit 1
}

bench_setup() {
    bench_name=$1 size_mib=$2 rounds=$3
    [ "$(id -u)" -eq 0 ] || die "run as root (loop devices, a mount namespace, drop_caches)"
    [ -x "$bin" ] || die "no $bin: build it first (cmake --preset dev && cmake --build --preset dev)"
    [[ $size_mib =~ ^[0-9]+$ && $size_mib -ge 16 ]] || die "SIZE_MIB must be a number >= 16"
    [[ $rounds =~ ^[0-9]+$ && $rounds -ge 1 ]] || die "ROUNDS must be a number >= 1"

    local missing=()
    command -v fio >/dev/null || missing+=(fio)
    [ -x /usr/bin/time ] || missing+=(time)
    if ((${#missing[@]})); then
        echo "Installing: ${missing[*]}"
        apt-get update -qq
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
    fi

    tmp_base=${BENCH_TMPDIR:-/var/tmp}
    backing_base=${BENCH_BACKING_DIR:-$tmp_base}
    local avail_mib
    avail_mib=$(df --output=avail -m "$backing_base" | tail -1 | tr -d ' ')
    ((avail_mib > size_mib + 1024)) ||
        die "$backing_base has ${avail_mib} MiB free; need $((size_mib + 1024))"

    work=$(mktemp -d "$tmp_base/emmc-bench.XXXXXX")
    backing=""
    loop=""
    trap bench_cleanup EXIT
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
}

bench_cleanup() {
    if [ -n "$loop" ]; then losetup -d "$loop" || echo "$bench_name: could not detach $loop" >&2; fi
    [ -n "$backing" ] && rm -f "$backing"
    rm -rf "$work"
}

# Inside the namespace: the phone's two partitions by name, then the program with the
# arguments after the third under two timers (bash's for CPU time in milliseconds, GNU time
# for the peak resident set). Its output goes to $work/out, its CPU time to $work/cpu.
# shellcheck disable=SC2016 # expanded by the inner shell
bench_namespace_script='
set -e
work=$1 majmin=$2 bin=$3
shift 3
mount -t tmpfs -o mode=755 emmc-bench /dev
mknod -m 666 /dev/null c 1 3
mkdir -p /dev/block/by-name /dev/block/platform/bootdevice/by-name
mknod -m 600 /dev/block/userdata b $majmin
ln -s /dev/block/userdata /dev/block/platform/bootdevice/by-name/userdata
ln -s "$work/proinfo.img" /dev/block/by-name/proinfo
TIMEFORMAT="%3U %3S"
status=0
{ time /usr/bin/time -f %M -o "$work/rss" "$bin" "$@" >"$work/out" 2>&1 || status=$?; } 2>"$work/cpu"
exit $status
'

# bench_program [ARGUMENTS...]: one run of the program in the namespace; its exit status.
bench_program() {
    unshare --mount --propagation private bash -c "$bench_namespace_script" bench \
        "$work" "$majmin" "$bin" "$@"
}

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

# mib_per_s SECONDS MILLISECONDS: size_mib over that time, as the program's timing line gives it.
mib_per_s() {
    awk -v s="$1" -v ms="$2" -v mib="$size_mib" 'BEGIN { e = s + ms / 1000; if (e <= 0) e = 0.001;
        printf "%.1f", mib / e }'
}

# The timing lines of the program's last output ("SECONDS MILLISECONDS" each), in order.
program_timings() {
    sed -n 's/^----- Timestamp: \([0-9]*\)s\.\([0-9]*\)ms .*/\1 \2/p' "$work/out"
}

# fio's terse v3 line in $work/fio, FIELD the kB of the direction (6 read, 47 write; the ms
# follow three fields later): prints "MiB/s CPU-seconds", CPU from usr% and sys% (88, 89).
fio_figures() {
    awk -F';' -v f="$1" '{ kb = $f; ms = $(f + 3);
        if (ms <= 0) ms = 1; usr = $88; sys = $89; sub("%", "", usr); sub("%", "", sys);
        printf "%.1f %.4f\n", kb / 1024 / (ms / 1000), (usr + sys) / 100 * ms / 1000 }' "$work/fio"
}

# fio's user and system CPU seconds ("USER SYSTEM") for the direction whose kB are in FIELD.
fio_cpu() {
    awk -F';' -v f="$1" '{ ms = $(f + 3); usr = $88; sys = $89; sub("%", "", usr); sub("%", "", sys);
        printf "%.4f %.4f\n", usr / 100 * ms / 1000, sys / 100 * ms / 1000 }' "$work/fio"
}

# fio's kB moved in FIELD must be the whole device.
fio_moved_all() {
    local done_kb
    done_kb=$(awk -F';' -v f="$1" '{ print $f }' "$work/fio")
    [ "$done_kb" -eq $((size_mib * 1024)) ] || die "fio moved $done_kb KiB, not $((size_mib * 1024))"
}

# quantile Q: the Q-quantile (0.5 the median) of the numbers on standard input, interpolated.
quantile() { sort -g | awk -v q="$1" '{ v[NR] = $1 } END { p = 1 + (NR - 1) * q; i = int(p);
    f = p - i; printf "%.4g\n", (i < NR) ? v[i] + f * (v[i + 1] - v[i]) : v[i] }'; }
median() { quantile 0.5; }
spread() { echo "$(quantile 0.25 <<<"$1") .. $(quantile 0.75 <<<"$1")"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
per_gib() { awk -v v="$1" -v s="$size_mib" 'BEGIN { printf "%.3f", v / (s / 1024) }'; }

bench_describe_machine() {
    echo "Machine: $(nproc) CPUs, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ //')," \
        "kernel $(uname -r), $(date -u '+%Y-%m-%d %H:%M UTC')"
    echo "Device: $loop over a sparse file in $backing_base, ${size_mib} MiB, direct I/O to it: $dio"
}
