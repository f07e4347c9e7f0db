#!/usr/bin/env bash
# The address check against fio doing the same work on one loop device, alternating rounds:
#   the check's write pass (every 512-byte sector its own offset, a nonce and data derived from
#   both; 512 KiB chunks, fsync each)
#       vs fio --rw=write --bs=512k --ioengine=psync --fsync=1 --verify=crc32c --verify_interval=512
#          --do_verify=0 (a header with the offset and a crc32c of random data in every 512 bytes)
#   the check's read pass (after it drops the cache itself: every sector read and checked)
#       vs the same fio job with --verify_only, from a cold device
# The program's figures come from its two timing lines; fio's from its run times.
#
#   sudo bench/address_check_vs_fio.sh [SIZE_MIB] [ROUNDS]      (defaults: 256 MiB, 5 rounds)
#
# Needs the host build (cmake --preset dev && cmake --build --preset dev); EMMC_PE_TEST overrides
# the binary. The device, the namespace the program runs in, BENCH_TMPDIR, BENCH_BACKING_DIR and
# BENCH_DROP_CACHES are those of bench/io_vs_fio.sh (bench/lib/loop_bench.sh).
set -euo pipefail

# shellcheck source=lib/loop_bench.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib/loop_bench.sh"
bench_setup address_check_vs_fio "${1:-256}" "${2:-5}"
bytes=$((size_mib << 20))
fio_job=(--name=bench "--filename=$loop" --rw=write --bs=512k --ioengine=psync --fsync=1
    --verify=crc32c --verify_interval=512 --verify_state_save=0 "--size=${size_mib}M"
    --output-format=terse --terse-version=3)
peak_rss_kib=0

# One whole check; sets prog_w and prog_r (MiB/s of its write and read pass) and prog_cpu
# ("USER SYSTEM" seconds of the whole run).
run_check() {
    cold
    local status=0
    bench_program --address-check "--erase-userdata=$bytes" || status=$?
    if ((status != 0)) || ! grep -qx "Address check: PASS" "$work/out"; then
        cat "$work/out" >&2
        die "the check ended with status $status"
    fi
    local times
    mapfile -t times < <(program_timings)
    ((${#times[@]} == 2)) || die "the check printed ${#times[@]} timing lines, not 2"
    # shellcheck disable=SC2086 # seconds and milliseconds
    prog_w=$(mib_per_s ${times[0]})
    # shellcheck disable=SC2086
    prog_r=$(mib_per_s ${times[1]})
    prog_cpu=$(cat "$work/cpu")
    local rss
    rss=$(tail -1 "$work/rss")
    ((rss > peak_rss_kib)) && peak_rss_kib=$rss
    return 0
}

# fio's write, then its verification from a cold device; sets fio_w, fio_r (MiB/s) and
# fio_user, fio_sys (CPU seconds of both jobs).
run_fio() {
    cold
    fio "${fio_job[@]}" --do_verify=0 >"$work/fio" 2>"$work/fio.err" || die "fio's write failed: $(cat "$work/fio.err")"
    fio_moved_all 47
    read -r fio_w _ < <(fio_figures 47)
    local wu ws ru rs
    read -r wu ws < <(fio_cpu 47)
    cold
    fio "${fio_job[@]}" --verify_only >"$work/fio" 2>"$work/fio.err" || die "fio's verify failed: $(cat "$work/fio.err")"
    # fio 3.33 reports a failed verification on standard error only, with exit status 0.
    [ ! -s "$work/fio.err" ] || die "fio's verify: $(head -3 "$work/fio.err")"
    fio_moved_all 6
    read -r fio_r _ < <(fio_figures 6)
    read -r ru rs < <(fio_cpu 6)
    fio_user=$(awk -v a="$wu" -v b="$ru" 'BEGIN { print a + b }')
    fio_sys=$(awk -v a="$ws" -v b="$rs" 'BEGIN { print a + b }')
}

bench_describe_machine
echo "Program: $bin --address-check --erase-userdata=$bytes (its two timing lines)"
echo "fio: ${fio_job[*]:2:6} ${fio_job[*]:9:1} --do_verify=0 | --verify_only"
echo

# The first write allocates the sparse file's blocks; it is not counted.
run_check
echo "Warm-up check: write ${prog_w} MiB/s, read ${prog_r} MiB/s"
echo
printf '%-6s %14s %14s %7s   %14s %14s %7s\n' round "check write" "fio write" ratio \
    "check read" "fio verify" ratio
w_ratios=() r_ratios=() pw_all=() fw_all=() pr_all=() fr_all=()
user_prog=() sys_prog=() user_fio=() sys_fio=()
for ((r = 1; r <= rounds; r++)); do
    # Alternate who goes first, so drift in the device or the host favours neither.
    if ((r % 2)); then
        run_check
        run_fio
    else
        run_fio
        run_check
    fi
    wr=$(ratio "$prog_w" "$fio_w")
    rr=$(ratio "$prog_r" "$fio_r")
    w_ratios+=("$wr") r_ratios+=("$rr")
    pw_all+=("$prog_w") fw_all+=("$fio_w") pr_all+=("$prog_r") fr_all+=("$fio_r")
    read -r u s <<<"$prog_cpu"
    user_prog+=("$u") sys_prog+=("$s") user_fio+=("$fio_user") sys_fio+=("$fio_sys")
    printf '%-6s %9s MiB/s %9s MiB/s %7s   %9s MiB/s %9s MiB/s %7s\n' "$r" "$prog_w" "$fio_w" \
        "$wr" "$prog_r" "$fio_r" "$rr"
done

w_all=$(printf '%s\n' "${w_ratios[@]}")
r_all=$(printf '%s\n' "${r_ratios[@]}")
echo
echo "Check / fio, median of $rounds rounds (middle half of the rounds in brackets):"
echo "  write pass, fsync per 512 KiB chunk:  $(median <<<"$w_all")   [$(spread "$w_all")]   (goal >= 1.0)"
echo "  read pass, cold device:               $(median <<<"$r_all")   [$(spread "$r_all")]   (goal >= 1.0)"
echo "Median throughputs, MiB/s: write $(printf '%s\n' "${pw_all[@]}" | median) (check) /" \
    "$(printf '%s\n' "${fw_all[@]}" | median) (fio); read $(printf '%s\n' "${pr_all[@]}" | median)" \
    "(check) / $(printf '%s\n' "${fr_all[@]}" | median) (fio)"
med() { printf '%s\n' "$@" | median; }
echo "CPU time per GiB written and checked (medians): check user $(per_gib "$(med "${user_prog[@]}")") s" \
    "+ system $(per_gib "$(med "${sys_prog[@]}")") s; fio write and verify user" \
    "$(per_gib "$(med "${user_fio[@]}")") s + system $(per_gib "$(med "${sys_fio[@]}")") s"
echo "Peak resident set of the program: ${peak_rss_kib} KiB"
