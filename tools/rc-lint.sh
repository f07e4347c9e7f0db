#!/usr/bin/env bash
# A lint for Android init scripts (.rc, the Android 11 grammar), as nothing in Debian parses
# them: known sections, commands and options; each service started by exec_start is defined,
# oneshot and disabled (or init would also start it with its class, or restart it); its
# binary is where Android.bp installs it; the trigger that starts it is one init fires.
#   tools/rc-lint.sh [FILE.rc [ANDROID.BP]]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
rc=${1:-$root/android/emmc_pe_test.rc}
bp=${2:-$root/android/Android.bp}

# Where Android.bp installs each cc_binary: "name path" lines.
installs=$(awk '
  /^cc_binary *\{/ { inside = 1; name = ""; part = "system"; next }
  inside && /^\}/ { if (name != "") print name, "/" part "/bin/" name; inside = 0; next }
  inside && /^    name: *"/ { split($0, q, "\""); name = q[2] }
  inside && /^    (vendor|proprietary|soc_specific): *true/ { part = "vendor" }
  inside && /^    product_specific: *true/ { part = "product" }
  inside && /^    system_ext_specific: *true/ { part = "system_ext" }
' "$bp")

awk -v file="$rc" -v installs="$installs" '
BEGIN {
  n = split("bootchart chmod chown class_start class_start_post_data class_stop class_reset " \
    "class_reset_post_data class_restart copy copy_per_line domainname enable exec " \
    "exec_background exec_start export hostname ifup insmod interface_restart interface_start " \
    "interface_stop load_exports load_persist_props load_system_props loglevel mark_post_data " \
    "mkdir mount mount_all parse_apex_configs perform_apex_config readahead restart restorecon " \
    "restorecon_recursive rm rmdir setprop setrlimit start stop swapon_all symlink sysclktz " \
    "trigger umount umount_all update_linker_config verity_update_state wait wait_for_prop " \
    "write enter_default_mount_ns installkey init_user0", w, " ")
  for (i = 1; i <= n; i++) command[w[i]] = 1
  # Options: the fewest and most arguments each takes (99: any number).
  n = split("capabilities 0 99,class 1 99,console 0 1,critical 0 0,disabled 0 0," \
    "enter_namespace 2 2,file 2 2,group 1 99,interface 2 2,ioprio 2 2,keycodes 1 99," \
    "memcg.limit_in_bytes 1 1,memcg.limit_percent 1 1,memcg.limit_property 1 1," \
    "memcg.soft_limit_in_bytes 1 1,memcg.swappiness 1 1,namespace 1 2,oneshot 0 0," \
    "onrestart 1 99,oom_score_adjust 1 1,override 0 0,priority 1 1,reboot_on_failure 1 1," \
    "restart_period 1 1,rlimit 3 3,seclabel 1 1,setenv 2 2,shutdown 1 1,sigstop 0 0," \
    "socket 3 6,stdio_to_kmsg 0 0,task_profiles 1 99,timeout_period 1 1,updatable 0 0," \
    "user 1 1,writepid 1 99", w, ",")
  for (i = 1; i <= n; i++) { split(w[i], o, " "); least[o[1]] = o[2]; most[o[1]] = o[3] }
  # The stages init fires on every boot.
  n = split("early-init init late-init early-fs fs post-fs late-fs post-fs-data zygote-start " \
    "early-boot boot charger", w, " ")
  for (i = 1; i <= n; i++) stage[w[i]] = 1
  n = split(installs, w, "\n")
  for (i = 1; i <= n; i++) { split(w[i], o, " "); installed[o[2]] = o[1] }
  errors = 0; section = ""; joined = ""
}
function error(line, text) { printf "%s:%d: %s\n", file, line, text; errors++ }
# A trigger init fires: a stage, a property, or one this file fires itself.
function known_trigger(t) { return (t in stage) || t ~ /^property:[^=]+=/ || (t in fired) }
{
  # Continued lines join the next one.
  if (joined == "") start = NR
  line = $0
  if (line ~ /\\$/) { joined = joined substr(line, 1, length(line) - 1) " "; next }
  line = joined line; joined = ""
  sub(/^[ \t]+/, "", line)
  if (line == "" || line ~ /^#/) next
  nf = split(line, f, /[ \t]+/)
  if (f[1] == "on") {
    section = "on"
    if (nf < 2) { error(start, "on without a trigger"); next }
    trig = ""
    for (i = 2; i <= nf; i++) if (f[i] != "&&") trig = trig (trig == "" ? "" : " ") f[i]
    action_trigger = trig; trigger_line[trig] = start
  } else if (f[1] == "service") {
    section = "service"
    if (nf < 3) { error(start, "service needs a name and a path"); next }
    svc = f[2]
    if (svc in path) error(start, "service " svc " defined twice")
    path[svc] = f[3]; svc_line[svc] = start
    if (f[3] !~ /^\//) error(start, "service " svc ": the path " f[3] " is not absolute")
  } else if (f[1] == "import") {
    section = ""
    if (nf != 2) error(start, "import takes one path")
  } else if (section == "on") {
    if (!(f[1] in command)) { error(start, "unknown command \"" f[1] "\""); next }
    if (f[1] == "trigger" && nf >= 2) fired[f[2]] = 1
    if (f[1] == "exec_start" || f[1] == "start") {
      if (nf != 2) { error(start, f[1] " takes one service"); next }
      started[f[2]] = start; started_how[f[2]] = f[1]; started_on[f[2]] = action_trigger
    }
  } else if (section == "service") {
    if (!(f[1] in least)) { error(start, "unknown option \"" f[1] "\" of service " svc); next }
    if (nf - 1 < least[f[1]] || nf - 1 > most[f[1]])
      error(start, "option " f[1] " with " nf - 1 " arguments")
    option[svc, f[1]] = 1
    if (f[1] == "onrestart" && !(f[2] in command)) error(start, "unknown command \"" f[2] "\"")
  } else {
    error(start, "\"" f[1] "\" outside a section")
  }
}
END {
  for (s in started) {
    at = started[s]
    if (!(s in path)) { error(at, started_how[s] " of a service not defined here: " s); continue }
    if (started_how[s] == "exec_start") {
      if (!((s, "oneshot") in option)) error(svc_line[s], "service " s " is started by exec_start but not oneshot")
      if (!((s, "disabled") in option)) error(svc_line[s], "service " s " is started by exec_start but not disabled")
    }
    n = split(started_on[s], t, " ")
    for (i = 1; i <= n; i++)
      if (!known_trigger(t[i])) error(at, "trigger \"" t[i] "\" is never fired")
  }
  for (s in path) {
    if (!(path[s] in installed))
      error(svc_line[s], "service " s ": nothing in Android.bp installs " path[s])
  }
  if (errors) exit 1
}' "$rc"
echo "$(basename "$rc"): clean"
