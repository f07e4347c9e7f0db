#!/usr/bin/env bash
# Installs what the build and the tests need, from Debian's packages, when missing.
#   tools/install-deps.sh          everything (./test.sh)
#   tools/install-deps.sh --demo   only what building emmc-sim needs (./demo.sh, preset demo)
set -euo pipefail

demo_packages=(cmake make g++ libpng-dev libcli11-dev nlohmann-json3-dev)

packages=(
  cmake make g++ pkg-config
  libgtest-dev googletest
  util-linux mount
  libfuse3-dev fuse3  # the kernel tests' wrapping block device (a loop device over a FUSE file)
  libpng-dev
  libfreetype-dev fonts-dejavu-core
  libbenchmark-dev fio time
  clang-14 libclang-rt-14-dev libfuzzer-14-dev clang-tidy cppcheck
  g++-aarch64-linux-gnu qemu-user
  libcli11-dev nlohmann-json3-dev
  qemu-system-arm fdisk cpio kmod e2fsprogs  # the emulated arm64 phone of the system tests
  qemu-utils python3  # the system tests' recorded runs (blklogwrites) and their replay
  chromium  # emmc-log's page in a real browser (its test)
  help2man man-db lintian dpkg-dev fakeroot  # man pages and the Debian package (their tests)
  blueprint-tools golang-go golang-android-soong-dev golang-github-google-blueprint-dev golang-goprotobuf-dev  # Android.bp checks
  debootstrap  # the README's fresh-machine timings
)

# Wanted but not required: the build does without them (arm64 libraries through Debian multiarch).
optional_packages=(
  libpng-dev:arm64
)

demo_only=0
if [ "${1:-}" = --demo ]; then
  demo_only=1
  packages=("${demo_packages[@]}")
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get -o DPkg::Lock::Timeout=600 update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}"
fi

# A failure here only costs the optional parts (e.g. the arm64 emmc-sim then has no screen PNG).
# An arm64 architecture added here for nothing is removed again, so that a mirror without arm64
# cannot break later apt-get updates.
install_optional() {
  local added=0
  if printf '%s\n' "$@" | grep -q ':arm64$' && ! dpkg --print-foreign-architectures | grep -qx arm64; then
    "${sudo_cmd[@]}" dpkg --add-architecture arm64 || return 1
    added=1
  fi
  if "${sudo_cmd[@]}" apt-get update -qq &&
    DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "$@"; then
    return 0
  fi
  if ((added)); then
    "${sudo_cmd[@]}" dpkg --remove-architecture arm64 && "${sudo_cmd[@]}" apt-get update -qq
  fi
  return 1
}

((demo_only)) && exit 0
sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
optional_missing=()
for p in "${optional_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || optional_missing+=("$p")
done
if ((${#optional_missing[@]})); then
  echo "Installing (optional): ${optional_missing[*]}"
  install_optional "${optional_missing[@]}" ||
    echo "warning: could not install ${optional_missing[*]}; building without them" >&2
fi
