#!/usr/bin/env bash
# The Android build file checked by Android's own tools: bpfmt (syntax and format), then Soong's
# analysis (soong_build built from Debian's sources, with the cc module types) in a scratch
# Android tree laid out as android/Android.bp says; its ninja file must compile exactly the
# sources the CMake phone build compiles.
#   tools/android-check.sh [ANDROID.BP [SOURCE-LIST]]
# SOURCE-LIST: the CMake phone build's sources, one a line (default: build/dev/phone-sources.txt).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bp=$(realpath "${1:-$root/android/Android.bp}")
list=$(realpath "${2:-$root/build/dev/phone-sources.txt}")
work=$root/build/soong
mkdir -p "$work"
for tool in bpfmt go; do
  command -v "$tool" >/dev/null || { echo "no $tool on this machine (tools/install-deps.sh installs it)"; exit 1; }
done
[ -d /usr/share/gocode/src/android/soong/cmd/soong_build ] ||
  { echo "no Soong sources (golang-android-soong-dev; tools/install-deps.sh installs it)"; exit 1; }

echo "=== bpfmt $bp"
# bpfmt -d exits non-zero on a broken file and prints a diff for a badly formatted one.
diff=$(bpfmt -d "$bp" 2>&1) || { echo "$diff"; exit 1; }
[ -z "$diff" ] || { echo "$diff"; echo "Android.bp is not in bpfmt's format"; exit 1; }

# soong_build, built once per version of Debian's Soong and Go and kept in build/soong.
key="$(dpkg-query -W -f='${Version}' golang-android-soong-dev golang-github-google-blueprint-dev) $(go version)"
if [ ! -x "$work/soong_build" ] || [ "$(cat "$work/soong_build.key" 2>/dev/null)" != "$key" ]; then
  echo "=== building soong_build (once)"
  rm -rf "$work/go" "$work/soong_build"
  mkdir -p "$work/go/src/soong_build"
  cp /usr/share/gocode/src/android/soong/cmd/soong_build/*.go "$work/go/src/soong_build/"
  rm -f "$work/go/src/soong_build/"*_test.go
  # As shipped it registers no cc module types: cc_binary would be unknown.
  sed -i 's|^\t"android/soong/android"$|\t"android/soong/android"\n\t_ "android/soong/cc"|' \
    "$work/go/src/soong_build/main.go"
  (cd "$work/go/src/soong_build" &&
    GOPATH="$work/go:/usr/share/gocode" GO111MODULE=off GOCACHE="$work/go/cache" GOFLAGS=-p=2 \
      go build -o "$work/soong_build" .)
  echo "$key" >"$work/soong_build.key"
fi

echo "=== Soong analysis"
tree=$(mktemp -d "$work/tree.XXXXXX")
trap 'rm -rf "$tree"' EXIT
module=$tree/vendor/oem/emmc_pe_test
mkdir -p "$module" "$tree/out"
cp -r "$root/include" "$root/src" "$root/android/emmc_pe_test.rc" "$module/"
cp "$bp" "$module/Android.bp"
cp "$root/tools/android/stubs.bp" "$tree/Android.bp"
cp "$root/tools/android/soong.variables" "$tree/out/"
printf 'Android.bp\nvendor/oem/emmc_pe_test/Android.bp\n' >"$tree/out/modules.list"
# soong_build names itself in the ninja file relative to the tree: it must live inside it.
ln -f "$work/soong_build" "$tree/out/soong_build" 2>/dev/null || cp "$work/soong_build" "$tree/out/"
(cd "$tree" && NO_COLOR=1 out/soong_build -b out -n out -l out/modules.list -o out/build.ninja Android.bp) ||
  { echo "Soong rejects $bp"; exit 1; }

echo "=== the same sources in both builds"
prefix=vendor/oem/emmc_pe_test/
grep -o "g\.cc\.cc ${prefix}src/[^ ]*\.cpp" "$tree/out/build.ninja" |
  sed "s|.* ${prefix}||" | sort -u >"$tree/soong-sources.txt"
sort -u "$list" >"$tree/cmake-sources.txt"
if ! diff -u --label "CMake (phone build)" --label "Soong (build.ninja)" \
  "$tree/cmake-sources.txt" "$tree/soong-sources.txt"; then
  echo "Android.bp and CMakeLists.txt compile different sources"
  exit 1
fi
echo "Android.bp: bpfmt and Soong accept it; $(wc -l <"$tree/soong-sources.txt") sources, the same as CMake's"
