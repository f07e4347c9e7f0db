#!/usr/bin/env bash
# emmc-log against grep -c on the same logs: a bench of generated phones' logs (runs made by
# emmc-sim of every kind, repeated), read from the page cache. Reports CPU time (user + system)
# as MB/s, the ratio to grep, and peak memory, also for one log of the whole size.
#
# usage: bench/emmclog_bench.sh [SIZE_MIB] [ROUNDS]     (default 256 MiB, 5 rounds)
#        bench/emmclog_bench.sh --page PHONES OUT_DIR  (a bench of PHONES phones and its page)
# BUILD=build/dev by default; BENCH_DIR keeps the logs (otherwise a temporary directory).
set -euo pipefail
cd "$(dirname "$0")/.."

# --page: ten kinds of phone (passes, a wear alert, failures, a killed run, a console capture,
# idle boots, address checks that pass and fail, an empty log), copied round-robin into PHONES
# phones, each copy's CID and serial lines rewritten so that each is a phone of its own; then
# emmc-log's
# page of them in OUT_DIR/page.html (and the bench in OUT_DIR/bench).
if [ "${1:-}" = "--page" ]; then
    phones=${2:?PHONES}
    out=${3:?OUT_DIR}
    build=${BUILD:-build/dev}
    sim=$build/sim/emmc-sim
    log=$build/emmclog/emmc-log
    rm -rf "$out/bench" "$out/sim"
    mkdir -p "$out/bench" "$out/kinds"
    kind() {  # name, emmc-sim args...
        local name=$1
        shift
        "$sim" --sandbox "$out/sim/$name" --size 1M --no-summary "$@" >"$out/sim/$name.out" 2>/dev/null || true
    }
    mkdir -p "$out/sim"
    kind pass --emmc samsung --serial SN-PASS
    kind worn --emmc hynix --life-time 0x09,0x02 --pre-eol 2 --serial SN-WORN
    kind verify --emmc micron --corrupt 0x80001#3 --serial SN-VERIFY
    kind write --emmc kingston --fail-write 0x40000#2 --serial SN-WRITE
    kind killed --emmc ymtc --kill-at-call 100 --serial SN-KILLED
    kind idle --emmc foresee --request 1 --serial SN-IDLE
    kind idle --emmc foresee
    kind console --emmc e-rockic --mounts unmounted --serial SN-CONSOLE
    kind checked --emmc samsung --request 1 --serial SN-CHECKED
    kind wraps --emmc hynix --request 1 --serial SN-WRAPS
    for k in pass worn verify write killed idle checked wraps; do
        cp "$out/sim/$k/kestfs/kest_emmctest.log" "$out/kinds/$k.log"
    done
    cp "$out/sim/console.out" "$out/kinds/console.log"
    : >"$out/kinds/empty.log"
    # An address check after the endurance run, as emmc_pe_test --address-check logs it.
    check() {  # kind, result lines
        local cid
        cid=$(grep -m1 -o 'eMMC CID: [0-9a-f]*' "$out/kinds/$1.log" | cut -d' ' -f3)
        printf '\n--- open kest_emmc_test_log file ok! ---\n\n%s\neMMC CID: %s\nPhone serial: SN-%s\n%s\n' \
            "Address check: userdata 1048576 bytes, nonce 9f3c0a1b2c3d4e5f" "$cid" "${1^^}" \
            "Address check: writing every sector
  Done
----- Timestamp: 0s.205ms ,Speed: 4.87MB/s-----
Address check: reading every sector
  Done
----- Timestamp: 0s.051ms ,Speed: 19.60MB/s-----" >>"$out/kinds/$1.log"
        printf '%s\n' "$2" >>"$out/kinds/$1.log"
    }
    check checked "Address check: PASS"
    check wraps "Address check: sector at 0x80000 holds the data written for sector 0x0
Address check: 1024 bad sectors of 2048
Address check: the part keeps 524288 bytes and wraps beyond them
Address check: FAIL"
    kinds=(pass worn verify write killed idle console checked wraps empty)
    for ((i = 1; i <= phones; i++)); do
        k=${kinds[$(((i - 1) % ${#kinds[@]}))]}
        name=$(printf 'SN%05d' "$i")
        mkdir -p "$out/bench/$name"
        sed -E -e "s/^(eMMC CID: [0-9a-f]{24})[0-9a-f]{8}/\1$(printf %08x "$i")/" \
            -e "s/^(Phone serial: SN-[A-Z]+)\$/\1-$i/" "$out/kinds/$k.log" \
            >"$out/bench/$name/kest_emmctest.log"
    done
    "$log" --html "$out/page.html" "$out/bench" | tail -1
    exit 0
fi

size_mib=${1:-256}
rounds=${2:-5}
build=${BUILD:-build/dev}
sim=$build/sim/emmc-sim
log=$build/emmclog/emmc-log
[ -x "$sim" ] && [ -x "$log" ] || { echo "build first: cmake --preset dev && cmake --build --preset dev" >&2; exit 2; }
[ -x /usr/bin/time ] || { echo "needs GNU time (tools/install-deps.sh installs it)" >&2; exit 2; }

dir=${BENCH_DIR:-$(mktemp -d /var/tmp/emmclog-bench.XXXXXX)}
[ -n "${BENCH_DIR:-}" ] || trap 'rm -rf "$dir"' EXIT
mkdir -p "$dir/bench" "$dir/one" "$dir/sim"

# One block of runs: a pass, each kind of failure, a killed run, a console capture.
block=$dir/block.log
: >"$block"
make_run() {  # name, args...
    local name=$1
    shift
    local out
    out=$("$sim" --sandbox "$dir/sim/$name" --size 1M --no-summary "$@" 2>/dev/null) || true
    if [[ " $* " == *" unmounted "* ]]; then
        printf '%s\n' "$out" >>"$block"
    else
        cat "$dir/sim/$name/kestfs/kest_emmctest.log" >>"$block"
    fi
}
make_run pass --emmc samsung --calls "$dir/calls"
make_run corrupt --emmc hynix --corrupt 0x80001#3 --secure-discard no
make_run write --emmc kingston --fail-write 0x40000#2
make_run killed --emmc micron --kill-at-call $(($(wc -l <"$dir/calls") / 2))
make_run console --emmc ymtc --mounts unmounted
make_run write1 --emmc foresee --request 1

# Phones of 1 MiB each (half as SERIAL.log, half as SERIAL/kest_emmctest.log), and one log of all.
phone=$dir/phone.log
cp "$block" "$phone"
while [ "$(stat -c %s "$phone")" -lt 1048576 ]; do cat "$phone" "$phone" >"$phone.2" && mv "$phone.2" "$phone"; done
# Each copy is a phone of its own: its runs name a chip whose serial number is the copy's.
for i in $(seq -w 1 "$size_mib"); do
    own=$dir/bench/SN$i.log
    if ((10#$i % 2 == 0)); then mkdir -p "$dir/bench/SN$i" && own=$dir/bench/SN$i/kest_emmctest.log; fi
    sed -E "s/^(eMMC CID: [0-9a-f]{20})[0-9a-f]{8}/\1$(printf %08x $((10#$i)))/" "$phone" >"$own"
done
find "$dir/bench" -type f -print0 | xargs -0 cat >"$dir/one/SN-ALL.log"
bytes=$(du -cb "$dir/bench" | tail -1 | cut -f1)
files=$(find "$dir/bench" -type f | wc -l)
mapfile -d '' paths < <(find "$dir/bench" -type f -print0 | sort -z)
cat "${paths[@]}" "$dir/one/SN-ALL.log" >/dev/null  # into the page cache

# Median CPU seconds (user + system) and the largest peak RSS over the rounds.
measure() {  # label, command...
    local label=$1
    shift
    local cpu=() rss=0
    for ((r = 0; r < rounds; r++)); do
        /usr/bin/time -f "%U %S %M" -o "$dir/time" "$@" >"$dir/out" 2>/dev/null || true
        read -r u s m < <(tail -n 1 "$dir/time")  # after "Command exited with non-zero status"
        cpu+=("$(awk -v u="$u" -v s="$s" 'BEGIN {print u + s}')")
        if ((m > rss)); then rss=$m; fi
    done
    local median
    median=$(printf '%s\n' "${cpu[@]}" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}')
    printf '%s\t%s\t%s\n' "$label" "$median" "$rss"
}

{
    measure "grep -c 'END of All Test'" grep -c 'END of All Test' "${paths[@]}"
    measure "grep -cE 'Failed|END of All Test'" grep -cE 'Failed|END of All Test' "${paths[@]}"
    measure "emmc-log (table)" "$log" "$dir/bench"
    measure "emmc-log --json" "$log" --json "$dir/bench"
    measure "emmc-log --csv" "$log" --csv "$dir/bench"
    measure "emmc-log, one log of it all" "$log" "$dir/one"
} >"$dir/results"

runs=$("$log" "$dir/bench" | tail -1 || true)
echo "$files files, $((bytes / 1048576)) MiB; $runs"
echo "CPU: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ //'), $(nproc) cores; median of $rounds rounds"
grep_cpu=$(awk -F'\t' 'NR == 2 {print $2}' "$dir/results")
printf '%-36s %10s %10s %12s %12s\n' "command" "CPU s" "MB/s" "vs grep -cE" "peak RSS KB"
while IFS=$'\t' read -r label cpu rss; do
    mbs=$(awk -v b="$bytes" -v c="$cpu" 'BEGIN {print (c > 0 ? b / 1e6 / c : 0)}')
    ratio=$(awk -v c="$cpu" -v g="$grep_cpu" 'BEGIN {print (g > 0 ? c / g : 0)}')
    printf '%-36s %10.2f %10.0f %11.1fx %12s\n' "$label" "$cpu" "$mbs" "$ratio" "$rss"
done <"$dir/results"
