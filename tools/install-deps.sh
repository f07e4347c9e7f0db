#!/usr/bin/env bash
# Installs what the build and the tests need, from Debian's packages, when missing.
set -euo pipefail

packages=(
  cmake make g++ pkg-config
  libgtest-dev googletest
  util-linux mount
  libpng-dev
  libfreetype-dev fonts-dejavu-core
  libbenchmark-dev fio time
  clang-14 libclang-rt-14-dev libfuzzer-14-dev clang-tidy cppcheck
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
