#!/usr/bin/env bash
# Installs the package with dpkg into a throwaway root, runs the tools from the installed
# paths, and removes it again. Usage: install-test.sh DIR-WITH-THE-DEB
set -euo pipefail
trap 'echo "failed at line $LINENO" >&2' ERR
deb=$(ls "$1"/*.deb)
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
touch "$root/var/lib/dpkg/status"
# The root holds no libraries of its own: the tools run on the host's, so the package's
# declared dependencies cannot be met inside it.
dpkg=(dpkg --root="$root" --log="$root/dpkg.log" --force-depends --force-script-chrootless)
# Not as root: fakeroot takes the ownership changes dpkg makes.
[ "$(id -u)" -eq 0 ] || dpkg=(fakeroot "${dpkg[@]}" --force-not-root)
run_dpkg() {
  local out
  out=$("${dpkg[@]}" "$@" 2>&1) || { echo "$out"; return 1; }
}
run_dpkg -i "$deb"

name=$(dpkg-deb -f "$deb" Package)
for f in usr/bin/emmc-sim usr/bin/emmc-log usr/share/man/man1/emmc-sim.1.gz \
  usr/share/man/man1/emmc-log.1.gz usr/share/man/man8/emmc_pe_test.8.gz \
  "usr/share/doc/$name/copyright" "usr/share/doc/$name/changelog.gz"; do
  [ -e "$root/$f" ] || { echo "not installed: /$f"; exit 1; }
done
# Whole outputs first: a grep that stops reading early would kill the writer.
"$root/usr/bin/emmc-sim" --help >"$root/out"
grep "^Usage: emmc-sim" "$root/out" >/dev/null
"$root/usr/bin/emmc-log" --help >"$root/out"
grep "^Usage: emmc-log" "$root/out" >/dev/null
"$root/usr/bin/emmc-sim" --version >"$root/out"
grep -x "emmc-sim v[0-9.]*" "$root/out" >/dev/null
"$root/usr/bin/emmc-log" --version >"$root/out"
grep -x "emmc-log v[0-9.]*" "$root/out" >/dev/null

# A short run: one write pass on a 1 MiB partition, then its log read back.
"$root/usr/bin/emmc-sim" --sandbox "$root/phone" --size 1M --request 1 >/dev/null 2>&1
"$root/usr/bin/emmc-log" "$root/phone/kestfs/kest_emmctest.log" >"$root/out"
grep "1 run: 1 pass" "$root/out" >/dev/null

run_dpkg --purge "$name"
left=$(find "$root/usr" -type f 2>/dev/null || true)
[ -z "$left" ] || { echo "left after removal:"; echo "$left"; exit 1; }
echo "installed, ran and removed $(basename "$deb")"
