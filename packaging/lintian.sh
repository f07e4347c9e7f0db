#!/usr/bin/env bash
# lintian on the package: no errors, and no warnings beyond the ones kept on purpose.
# Usage: lintian.sh DIR-WITH-THE-DEB
set -euo pipefail
deb=$(ls "$1"/*.deb)
# Kept: none so far. A tag added here needs its reason beside it.
kept=()
out=$(lintian --no-cfg --allow-root --display-level '>=warning' \
  ${kept:+--suppress-tags "$(IFS=,; echo "${kept[*]}")"} "$deb" 2>&1) || true
if [ -n "$out" ]; then
  echo "$out"
  exit 1
fi
echo "lintian: clean ($(basename "$deb"))"
