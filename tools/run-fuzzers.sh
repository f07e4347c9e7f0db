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

failed=()
for name in "${names[@]}"; do
  bin=build/fuzz/fuzz/${name}_fuzz
  seeds=tests/fuzz/corpus/$name
  work=build/fuzz/runs/$name
  mkdir -p "$work/corpus" "$seeds"
  echo "=== fuzz $name: ${seconds}s"
  status=0
  "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 -close_fd_mask=3 \
    -artifact_prefix="$work/" "$work/corpus" "$seeds" >"$work/output" 2>&1 || status=$?
  if ((status != 0)); then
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
