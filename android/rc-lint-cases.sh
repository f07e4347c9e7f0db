#!/usr/bin/env bash
# Broken copies of the init script, each of which the lint must reject with its reason.
#   rc-lint-cases.sh LINT RC ANDROID.BP SCRATCH-DIR
set -uo pipefail
lint=$1 rc=$2 bp=$3 dir=$4
mkdir -p "$dir"
failed=0
# what | sed script applied to the good file | what the lint must say
cases=(
  "option typo|s/^    oneshot$/    oneshott/|unknown option \"oneshott\""
  "command typo|s/^    exec_start /    exec_strat /|unknown command \"exec_strat\""
  "option arguments|s/^    user root$/    user/|option user with 0 arguments"
  "not oneshot|/^    oneshot$/d|started by exec_start but not oneshot"
  "not disabled|/^    disabled$/d|started by exec_start but not disabled"
  "service undefined|s/^    exec_start emmc_pe_test$/    exec_start emmc_pe_tset/|not defined here: emmc_pe_tset"
  "binary elsewhere|s,/vendor/bin/emmc_pe_test,/system/bin/emmc_pe_test,|nothing in Android.bp installs /system/bin/emmc_pe_test"
  "trigger never fired|s/^on post-fs$/on post_fs/|trigger \"post_fs\" is never fired"
  "stray line|1i\\
stdio_to_kmsg|\"stdio_to_kmsg\" outside a section"
  "service twice|\$a\\
service emmc_pe_test /vendor/bin/emmc_pe_test|defined twice"
)
for c in "${cases[@]}"; do
  IFS='|' read -r what script expect <<<"$c"
  # A case with an embedded newline: the sed script spans two lines.
  if [[ $c == *$'\n'* ]]; then
    what=${c%%|*}; rest=${c#*|}; script=${rest%|*}; expect=${rest##*|}
  fi
  sed "$script" "$rc" >"$dir/case.rc"
  if cmp -s "$rc" "$dir/case.rc"; then
    echo "FAIL $what: the edit changed nothing"; failed=1; continue
  fi
  out=$("$lint" "$dir/case.rc" "$bp" 2>&1) && { echo "FAIL $what: accepted"; failed=1; continue; }
  if [[ $out != *"$expect"* ]]; then
    echo "FAIL $what: expected \"$expect\", got: $out"; failed=1; continue
  fi
  echo "ok   $what"
done
# And the module installed elsewhere by Android.bp: the same check from the other side.
sed '/^    vendor: true,$/d' "$bp" >"$dir/system.bp"
out=$("$lint" "$rc" "$dir/system.bp" 2>&1) && { echo "FAIL Android.bp without vendor: accepted"; failed=1; }
[[ $out == *"nothing in Android.bp installs /vendor/bin/emmc_pe_test"* ]] || { echo "FAIL Android.bp without vendor: $out"; failed=1; }
exit $failed
