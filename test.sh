#!/usr/bin/env bash
# Runs every test: installs what is missing, builds each preset, runs its suite.
set -euo pipefail
cd "$(dirname "$0")"
tools/install-deps.sh

presets=(dev arm64 asan)  # arm64: the phone build, its tests under qemu-aarch64
for preset in "${presets[@]}"; do
  echo "=== preset $preset ==="
  cmake --preset "$preset"
  cmake --build --preset "$preset"
  ctest --preset "$preset"
  grep -h "^fault matrix" "build/$preset/Testing/Temporary/LastTest.log" 2>/dev/null || true
done

# As a new user or a packager builds it: no preset, no warnings as errors.
echo "=== plain Release build ==="
cmake -B build/release -DCMAKE_BUILD_TYPE=Release
cmake --build build/release -j2

echo "=== static checks ==="
tools/static-checks.sh

# Each fuzz target runs 60 s, less when there are so many that their sum would pass 15 min; they
# run one per core at a time.
targets=(tests/fuzz/*_fuzz.cpp)
fuzz_seconds=${FUZZ_SECONDS:-$(( ${#targets[@]} * 60 > 900 ? 900 / ${#targets[@]} : 60 ))}
echo "=== fuzz targets (${fuzz_seconds}s each) ==="
tools/run-fuzzers.sh "$fuzz_seconds"
