# Sourced by the kernel tests: a throwaway root with the phone's fixed paths made
# real, inside private mount and pid namespaces.
#
# The root holds proinfo and userdata as loop devices, /kestfs as a tmpfs listed
# in /proc/mounts, the PMIC node as a plain file, and read-only binds of the
# program and the libraries it loads. Every mount dies with the namespace; every
# loop device is detached, even if the test is killed.
#
# A test script calls `in_throwaway_root SCRIPT ARGS...` from outside; that runs
# `SCRIPT --inside WORK ARGS...` in the namespaces, where the script calls
# `build_root` and runs its case. It has passed when it ends with "PASS: NAME".

readonly SKIP=77
readonly PE_FLAG_OFFSET=2883733
readonly PROINFO_SIZE=$((4 << 20))
readonly USERDATA_SIZE=$((0x310000))  # six 512 KiB chunks and a short one of 64 KiB
readonly USERDATA_HEX=310000
readonly USERDATA_PATH=/dev/block/platform/bootdevice/by-name/userdata

skip() {
  echo "SKIP: $*"
  exit $SKIP
}

# Skips (exit 77, the reason printed) unless the kernel tests can run here.
require_kernel_tier() {
  [ "$(id -u)" -eq 0 ] || skip "kernel tests need root (loop devices, mounts, chroot); running as uid $(id -u)"
  local tool
  for tool in unshare losetup mount chroot mknod truncate dd od cmp ldd stat; do
    command -v "$tool" >/dev/null || skip "no $tool on this machine"
  done
  [ -e /dev/loop-control ] || skip "no loop device support (/dev/loop-control missing)"
  losetup -f >/dev/null 2>&1 || skip "no free loop device (losetup -f fails)"
  unshare --mount --pid --fork true 2>/dev/null || skip "cannot create private mount and pid namespaces (unshare)"
}

# in_throwaway_root PASS_NAME SCRIPT ARGS...: runs SCRIPT --inside WORK ARGS...
# in the namespaces, echoing what it prints; exits with its status, or 1 when it
# ended without "PASS: PASS_NAME" or left a loop device or mount behind.
in_throwaway_root() {
  local name=$1 script=$2
  shift 2
  local work
  work=$(mktemp -d /tmp/emmc-kernel.XXXXXX) || { echo "FAIL: mktemp"; exit 1; }
  # The namespace takes every mount with it; only the empty mount point is left here.
  trap 'rmdir "$work" 2>/dev/null || true' EXIT

  local line loops=() rc passed=no
  while IFS= read -r line; do
    printf '%s\n' "$line"
    case $line in
      "attached "*) loops+=("${line#attached }") ;;
      "PASS: $name") passed=yes ;;
    esac
  done < <(unshare --mount --propagation private --pid --fork --kill-child -- \
             "$script" --inside "$work" "$@" 2>&1)
  rc=0
  wait $! 2>/dev/null || rc=$?
  # A case that ends early without saying so has not passed.
  if [ $rc -eq 0 ] && [ $passed = no ]; then
    echo "FAIL: $name ended without running all its checks"
    rc=1
  fi

  # Nothing may stay bound to the images of the throwaway root.
  command -v udevadm >/dev/null && udevadm settle 2>/dev/null  # a prober may still hold one
  local entry
  for entry in "${loops[@]}"; do
    local dev=${entry%% *}
    if losetup -n -O BACK-FILE "$dev" 2>/dev/null | grep -q "$work"; then
      echo "FAIL: $dev is still attached to $(losetup -n -O BACK-FILE "$dev")"
      losetup -d "$dev"
      rc=1
    fi
  done
  if mountpoint -q "$work" 2>/dev/null; then
    echo "FAIL: $work is still mounted outside the namespace"
    rc=1
  fi
  exit $rc
}

# ---------------------------------------------------------------------------
# Inside the private namespaces.

work='' root='' img='' out=''
declare -A loop_dev

# Attaches a loop device over an image and holds it open; the detach is requested
# at once, so the kernel frees the device with its last holder, however we end.
# The device's node appears in the root at the phone's path.
#   attach NAME IMAGE PHONE_PATH [losetup options]
attach() {
  local name=$1 image=$2 node=$root$3
  shift 3
  local dev fd maj min
  dev=$(losetup "$@" -f --show "$image") || { echo "FAIL: losetup $image"; exit 1; }
  echo "attached $dev ($name)"
  exec {fd}<"$dev"  # held until this process ends
  : "$fd"
  losetup -d "$dev"
  loop_dev[$name]=$dev
  read -r maj min < <(stat -L -c '%t %T' "$dev")
  mkdir -p "$(dirname "$node")"
  mknod -m 0660 "$node" b $((16#$maj)) $((16#$min))
}

bind_ro() {
  local src=$1 dst=$root$2
  mkdir -p "$(dirname "$dst")"
  : >"$dst"
  if ! mount --bind "$src" "$dst" || ! mount -o remount,bind,ro "$dst"; then
    echo "FAIL: cannot bind $src read-only"
    exit 1
  fi
}

# check WHAT COMMAND...: runs the check; on failure shows the program's output and stops.
check() {
  local what=$1
  shift
  if ! "$@"; then
    echo "FAIL: $what"
    echo "--- standard output:"; cat "$out/stdout"
    echo "--- standard error:"; cat "$out/stderr"
    exit 1
  fi
  echo "ok: $what"
}

equals() { [ "$1" = "$2" ] || { printf 'expected: %q\n     got: %q\n' "$2" "$1"; return 1; }; }
contains() { [[ $1 == *"$2"* ]] || { printf 'missing: %q\n' "$2"; return 1; }; }
ends_with() { [[ $1 == *"$2" ]] || { printf 'expected the end: %q\n' "$2"; return 1; }; }
lacks() { [[ $1 != *"$2"* ]] || { printf 'unexpected: %q\n' "$2"; return 1; }; }

# USERDATA_SIZE bytes of one value.
fill_bytes() {
  head -c $USERDATA_SIZE /dev/zero | tr '\0' "\\$(printf '%03o' "$1")"
}

# Every byte of the userdata image (the medium behind the loop device) is $1.
userdata_all() {
  [ "$(stat -c %s "$img/userdata.img")" -eq $USERDATA_SIZE ] &&
    cmp -n $USERDATA_SIZE "$img/userdata.img" <(fill_bytes "$1")
}

# build_root PROGRAM READONLY_USERDATA(yes|no) [USERDATA_FILL_BYTE]
# The program appears in the root as /bin/ and its own file name.
build_root() {
  local bin=$1 readonly_userdata=$2 fill=${3:-}
  mount -t tmpfs -o size=32m,mode=0755 emmc-kernel-test "$work" || { echo "FAIL: tmpfs"; exit 1; }
  root=$work/root
  img=$work/img
  out=$work/out
  mkdir -p "$root" "$img" "$out"

  truncate -s $PROINFO_SIZE "$img/proinfo.img"
  truncate -s $USERDATA_SIZE "$img/userdata.img"
  # Filled before it is attached: nothing can have cached the old contents.
  [ -n "$fill" ] && fill_bytes "$fill" >"$img/userdata.img"
  local ro=()
  [ "$readonly_userdata" = yes ] && ro=(-r)
  attach proinfo "$img/proinfo.img" /dev/block/by-name/proinfo
  attach userdata "$img/userdata.img" "$USERDATA_PATH" "${ro[@]}"

  # The program and what the dynamic loader needs for it, read-only.
  bind_ro "$bin" "/bin/$(basename "$bin")"
  local lib
  for lib in $(ldd "$bin" | grep -o '/[^ ]*'); do
    bind_ro "$lib" "$lib"
  done

  mkdir -p "$root/proc" "$root/kestfs" "$root/sys/devices/platform/mt-pmic"
  mount -t proc proc "$root/proc" || { echo "FAIL: mount proc"; exit 1; }
  mount -t tmpfs -o size=1m kestfs "$root/kestfs" || { echo "FAIL: mount kestfs"; exit 1; }
  : >"$root/sys/devices/platform/mt-pmic/pmic_access"
}
