#!/bin/sh
# The bench inside the emulated phone. The system tests' init starts it in place of the
# program, once the card's partitions and the panel have the phone's names; the program itself
# is /bench/emmc_pe_test. Each round, on the same userdata and in the round's order, for the same
# work: the program's write pass (request 1, 0xA5, fsync per 512 KiB chunk) and fio's, then
# the program's read-verify pass (request 2) and fio's pattern verify, each from a cold page
# cache. Every run's standard output and error go to files, as under a phone's init.
#
# Lines for the host, "bench| SIDE PASS ROUND run_ns close_ns status user_ns sys_ns FIGURE":
#   run_ns    the guest's monotonic clock around the whole process
#   close_ns  fio only: the device is held open across fio's run and closed after it, so this
#             is the last close (the cached pages freed) that fio's own clock leaves out
#   user_ns, sys_ns  the process's own CPU time
#   FIGURE    the program's timing line from its log, or fio's terse output
# and "bench| cpu SIDE PASS ROUND busy idle TASK:ticks...": the machine's busy and idle time
# around the run (both CPUs, 10 ms ticks) and the other tasks that ran meanwhile.
B=/bench
dev=/dev/block/platform/bootdevice/by-name/userdata
log=/kestfs/kest_emmctest.log
rounds=$(cat $B/rounds)
size=$(($(blockdev --getsize64 $dev) >> 20))
export LD_LIBRARY_PATH=$B/lib

cold() {
  sync
  echo 3 >/sysproc/sys/vm/drop_caches
}

request() {
  printf "\\$(printf '%03o' "$1")" | dd of=/dev/block/by-name/proinfo bs=1 seek=2883733 conv=notrunc 2>/dev/null
}

# The machine's CPU time, and each task's, in ticks.
snapshot() {
  awk '/^cpu / { print "busy", $2 + $3 + $4 + $7 + $8; print "idle", $5 + $6 }' /sysproc/stat >"$1"
  cat /sysproc/[0-9]*/stat 2>/dev/null | awk '{ print $1, $14 + $15, $2 }' >>"$1"
}

# others SIDE PASS ROUND: what the machine did around the run, from the two snapshots.
others() {
  snapshot /after
  awk -v tag="$1 $2 $3" 'NR == FNR { b[$1] = $2; next }
    { d = $2 - b[$1]; if ($1 == "busy") busy = d; else if ($1 == "idle") idle = d;
      else if (d > 0) t = t " " $3 ":" d }
    END { print "bench| cpu " tag " " busy " " idle t }' /before /after
}

# program PASS ROUND BINARY REQUEST
program() {
  request "$4"
  before=$(wc -l <$log)
  cold
  snapshot /before
  $B/guest_timer -o /timer "$3" >/run.out 2>/run.err
  others "$(basename "$3")" "$1" "$2"
  figure=$(tail -n +$((before + 1)) $log | grep -m1 'Timestamp' | tr -d '\r')
  echo "bench| $(basename "$3") $1 $2 $(cat /timer) $figure"
  # The variants with timed progress calls say what they cost on their standard error.
  tag=progress
  case $3 in *plainfb*) tag=progress.plainfb ;; esac
  grep '^progress:' /run.err | sed "s/^/bench| $tag $1 $2 /"
}

# fio_side PASS ROUND
fio_side() {
  set -- "$1" "$2" --name=bench --filename=$dev --rw=write --bs=512k --ioengine=psync \
    --fsync=1 --size="${size}M" --verify=pattern --verify_pattern=0xa5 \
    --output-format=terse --terse-version=3 --output=/fio.out
  if [ "$1" = write ]; then set -- "$@" --do_verify=0; else set -- "$@" --verify_only; fi
  pass=$1 round=$2
  shift 2
  cold
  snapshot /before
  $B/guest_timer -o /timer -H $dev $B/fio "$@" >/run.out 2>&1
  others fio "$pass" "$round"
  echo "bench| fio $pass $round $(cat /timer) $(cat /fio.out)"
  [ -s /fio.out ] || sed 's/^/fio| /' /run.out
}

echo "bench| start $rounds rounds, userdata $size MiB"
r=1
while [ $r -le "$rounds" ]; do
  if [ $((r % 2)) = 1 ]; then
    program write $r $B/emmc_pe_test 1
    fio_side write $r
    program verify $r $B/emmc_pe_test 2
    fio_side verify $r
  else
    fio_side write $r
    program write $r $B/emmc_pe_test 1
    fio_side verify $r
    program verify $r $B/emmc_pe_test 2
  fi
  # The variants: progress calls timed, taken out, and drawn into plain memory as on a phone
  # (not part of the ratios).
  for v in timed noprogress plainfb plainfb.timed; do
    program write $r $B/emmc_pe_test.$v 1
    program verify $r $B/emmc_pe_test.$v 2
  done
  r=$((r + 1))
done
echo "bench| end"
