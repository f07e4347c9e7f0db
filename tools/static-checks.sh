#!/usr/bin/env bash
# Static checks of the device code (src/, include/): clang-tidy with the checked-in
# .clang-tidy, then cppcheck; then the Android files: Android.bp by bpfmt and Soong (the same
# sources as the CMake phone build), the init script by our lint. Uses the dev preset's build
# directory. Exit status 0 only when all are clean.
set -euo pipefail
cd "$(dirname "$0")/.."

cmake --preset dev >/dev/null  # refreshes build/dev/compile_commands.json
mapfile -t files < <(find src -name '*.cpp' | sort)

echo "=== clang-tidy: ${#files[@]} files"
status=0
# clang-tidy counts the warnings it hid in system headers on stderr; only findings matter.
printf '%s\n' "${files[@]}" |
  xargs -P 2 -n 1 clang-tidy -p build/dev --quiet 2> >(grep -v "warnings generated\.$" >&2) ||
  status=1

echo "=== cppcheck"
cppcheck --project=build/dev/compile_commands.json --file-filter='src/*' \
  --enable=warning,style,performance,portability --std=c++20 --library=posix \
  --suppressions-list=tools/cppcheck-suppressions.txt --inline-suppr --error-exitcode=1 \
  --quiet -j 2 || status=1

echo "=== Android.bp"
tools/android-check.sh android/Android.bp build/dev/phone-sources.txt || status=1
echo "=== init script"
tools/rc-lint.sh android/emmc_pe_test.rc android/Android.bp || status=1

if ((status != 0)); then
  echo "static checks: findings above"
  exit 1
fi
echo "static checks: clean"
