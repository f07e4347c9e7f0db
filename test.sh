#!/usr/bin/env bash
# Runs every test: installs what is missing, builds each preset, runs its suite.
set -euo pipefail
cd "$(dirname "$0")"
tools/install-deps.sh

presets=(dev arm64)  # arm64: the phone build, its tests under qemu-aarch64
for preset in "${presets[@]}"; do
  echo "=== preset $preset ==="
  cmake --preset "$preset"
  cmake --build --preset "$preset"
  ctest --preset "$preset"
done
