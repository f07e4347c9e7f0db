#!/usr/bin/env bash
# Builds the fuzz targets (preset fuzz, clang) and runs each one for SECONDS (default
# 60) from its seed corpus tests/fuzz/corpus/<name>/. Fails on any finding: a crash,
# a sanitizer report, a broken property, a leak, a timeout or running out of memory.
# The inputs found along the way stay in build/fuzz/runs/<name>/corpus for the next run;
# a finding is saved as build/fuzz/runs/<name>/crash-... (rerun: build/fuzz/fuzz/<name>_fuzz FILE,
# which also shows the program's own output and the target's message; the timed runs
# discard both, as a display without a screen prints a failure line on every input).
#
# usage: tools/run-fuzzers.sh [SECONDS] [NAME...]     (NAME: e.g. mounts for mounts_fuzz.cpp)
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
shift || true
if (($#)); then
  names=("$@")
else
  names=()
  for src in tests/fuzz/*_fuzz.cpp; do
    name=$(basename "$src" _fuzz.cpp)
    names+=("$name")
  done
fi

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

# One target per core at a time: each libFuzzer process is single-threaded, so the targets share
# the machine without cutting each other's time.
parallel=${FUZZ_JOBS:-$(nproc)}
run_one() {
  local name=$1 bin=build/fuzz/fuzz/${1}_fuzz seeds=tests/fuzz/corpus/$1 work=build/fuzz/runs/$1
  mkdir -p "$work/corpus" "$seeds"
  local status=0
  "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 -close_fd_mask=3 \
    -artifact_prefix="$work/" "$work/corpus" "$seeds" >"$work/output" 2>&1 || status=$?
  echo "$status" >"$work/status"
}
for name in "${names[@]}"; do
  while (($(jobs -rp | wc -l) >= parallel)); do wait -n || true; done
  rm -f "build/fuzz/runs/$name/status"
  run_one "$name" &
done
wait

failed=()
for name in "${names[@]}"; do
  work=build/fuzz/runs/$name
  echo "=== fuzz $name: ${seconds}s"
  status=$(cat "$work/status" 2>/dev/null || echo "no status")
  if [ "$status" != 0 ]; then
    echo "FINDING in $name (exit $status):"
    tail -n 60 "$work/output"
    ls "$work"/crash-* "$work"/leak-* "$work"/timeout-* "$work"/oom-* 2>/dev/null || true
    failed+=("$name")
  else
    grep -E "stat::number_of_executed_units|cov: .*corp" "$work/output" | tail -n 2
  fi
done

if ((${#failed[@]})); then
  echo "fuzz findings in: ${failed[*]}"
  exit 1
fi
echo "fuzz: ${#names[@]} targets, ${seconds}s each, no findings"
