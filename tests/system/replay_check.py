#!/usr/bin/env python3
"""Replays a recording of every write the emulated phone's disk received and checks each
crash state the run could have left.

The recording is QEMU's blklogwrites log (the dm-log-writes format): a super block, then one
entry per write, flush or discard, each an entry sector followed by the written sectors.
Starting from a copy of the card taken before boot, the writes are applied one by one:

  --order prefix  a disk without a cache (the emulated SD card): the crash states are the
                  prefixes of the write sequence, and a longer write lands sector by sector;
                  a state is checked after each sector that touches the log partition or the
                  request byte, and at each flush.
  --order cache   a disk with a write cache that the guest flushes: at each flush (and at the
                  end) every subset of the writes since the previous flush that touch the log
                  partition or the request byte is a state (a seeded sample past 2^10 subsets);
                  other writes are applied whole.

Each state, on a copy of the log partition: the journal is replayed (e2fsck -E journal_only),
then `e2fsck -fn` must exit 0; the log read back (debugfs) must be a prefix of the final log
(only the line in flight may be cut short, never a NUL byte); a line seen at an earlier point
(before the last flush, for the cached disk) is never lost later; the request byte is 0 only
if the END line is in the log. Prints the counts (per kind of state: request set or 0, END
logged or not) and the first violations; exit 1 on any. States in which the kernel had written
one of the two sectors of the ext4 superblock are counted apart and not checked (see TORN).

With --states N --state-dir DIR it also writes N seeded states as whole cards (state-K.img,
with state-K.txt: the request byte and whether END is logged) for the next boot to try.

  replay_check.py --base CARD --wlog LOG --final CARD_AFTER --kestfs OFFSET SIZE \
                  --request OFFSET --order prefix|cache --name NAME [--seed S] \
                  [--states N --state-dir DIR] [--jobs J]
"""

import argparse
import concurrent.futures
import hashlib
import os
import random
import struct
import subprocess
import sys
import tempfile

SECTOR = 512
FLAG_FLUSH, FLAG_FUA, FLAG_DISCARD = 1, 2, 4
LOG_NAME = "kest_emmctest.log"
END_LINE = b"[PE_TEST]: END of All Test, and Format Partition.\n"
NUL, NEWLINE = b"\0", b"\n"
MAX_FULL_SUBSETS = 10  # intervals with more relevant writes get a seeded sample of 2^10 subsets
# The ext4 superblock is 1 KiB: the kernel's own write of it (at mount, sync and unmount, never
# the program's) lands in two sectors, and between them its checksum fails; without a backup
# superblock on a small partition e2fsck cannot open it. Counted apart, not checked.
TORN = "superblock half written: "


def read_entries(path):
    """(flags, offset, data) per entry. The super block's count is written only at a flush,
    so entries are read until an empty one or the end of the file."""
    with open(path, "rb") as f:
        raw = f.read()
    if len(raw) < SECTOR or raw[:8] != struct.pack("<Q", 0x6A736677736872):
        sys.exit(f"{path}: not a write log (no dm-log-writes magic)")
    sector_size = struct.unpack_from("<I", raw, 24)[0]
    if sector_size != SECTOR:
        sys.exit(f"{path}: log sector size {sector_size}, only {SECTOR} is read here")
    pos, entries = SECTOR, []
    while pos + SECTOR <= len(raw):
        sector, count, flags, _ = struct.unpack_from("<QQQQ", raw, pos)
        pos += SECTOR
        if count == 0 and flags == 0:
            break
        if flags & FLAG_DISCARD:
            entries.append((flags, sector * SECTOR, bytes(count * SECTOR)))  # read back as zeroes
            continue
        data = raw[pos:pos + count * SECTOR]
        if len(data) != count * SECTOR:
            print(f"{path}: the last entry is cut short; the replay stops before it")
            break
        pos += count * SECTOR
        entries.append((flags, sector * SECTOR, data))
    return entries


class Layout:
    def __init__(self, kestfs_offset, kestfs_size, request_offset):
        self.kestfs = (kestfs_offset, kestfs_offset + kestfs_size)
        self.request = request_offset
        self.superblock = kestfs_offset + 1024

    def relevant(self, offset, length):
        end = offset + length
        return (offset < self.kestfs[1] and end > self.kestfs[0]) or offset <= self.request < end


def states(entries, base, layout, order, rng):
    """Yields (description, card) for each crash state; card is the image of that state
    (only valid until the next yield). Deterministic for one seed."""
    card = bytearray(base)
    if order == "prefix":
        for i, (flags, offset, data) in enumerate(entries):
            if flags & FLAG_FLUSH and not data:
                yield f"flush, entry {i}", card
                continue
            if not layout.relevant(offset, len(data)):
                card[offset:offset + len(data)] = data
                continue
            for s in range(0, len(data), SECTOR):
                card[offset + s:offset + s + SECTOR] = data[s:s + SECTOR]
                if not layout.relevant(offset + s, SECTOR):
                    continue
                # The card takes one sector per write: the second half may be the next entry.
                torn = offset + s == layout.superblock and (
                    s + SECTOR < len(data) or
                    (i + 1 < len(entries) and entries[i + 1][1] == layout.superblock + SECTOR))
                yield f"{TORN if torn else ''}entry {i} sector {(offset + s) // SECTOR}", card
        return
    durable = bytearray(base)
    interval = []  # (index, offset, data) since the last flush
    for i, entry in enumerate(entries + [(FLAG_FLUSH, 0, b"")]):
        flags, offset, data = entry
        if data:
            interval.append((i, offset, data))
        if not flags & FLAG_FLUSH:
            continue
        picked = [w for w in interval if layout.relevant(w[1], len(w[2]))]
        n = len(picked)
        masks = range(1 << n) if n <= MAX_FULL_SUBSETS else \
            [0, (1 << n) - 1] + [rng.getrandbits(n) for _ in range(1 << MAX_FULL_SUBSETS)]
        where = "the end" if i == len(entries) else f"flush entry {i}"
        for mask in masks:
            kept = {picked[b][0] for b in range(n) if mask >> b & 1}
            card[:] = durable
            for j, o, d in interval:
                if j in kept or not layout.relevant(o, len(d)):
                    card[o:o + len(d)] = d
            yield f"before {where}: {len(kept)} of {n} writes kept {sorted(kept)}", card
        for _, o, d in interval:
            durable[o:o + len(d)] = d
        interval = []
        card[:] = durable


def check_fs(path):
    """(problem or None, log bytes) for a copy of the log partition."""
    try:
        replay = subprocess.run(["e2fsck", "-E", "journal_only", "-y", path],
                                capture_output=True, text=True)
        if replay.returncode > 1:
            return f"replaying the journal: e2fsck exit {replay.returncode}: " \
                   f"{replay.stdout.strip()[-200:]}", b""
        fsck = subprocess.run(["e2fsck", "-fn", path], capture_output=True, text=True)
        if fsck.returncode != 0:
            return f"e2fsck -fn exit {fsck.returncode}: {fsck.stdout.strip()[-300:]}", b""
        log = subprocess.run(["debugfs", "-R", f"cat /{LOG_NAME}", path],
                             capture_output=True).stdout
        return None, log
    finally:
        os.unlink(path)


def complete_lines(log):
    return log.count(b"\n")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--base", required=True)
    ap.add_argument("--wlog", required=True)
    ap.add_argument("--final", required=True)
    ap.add_argument("--kestfs", nargs=2, type=int, required=True)
    ap.add_argument("--request", type=int, required=True)
    ap.add_argument("--order", choices=["prefix", "cache"], required=True)
    ap.add_argument("--name", required=True)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--states", type=int, default=0)
    ap.add_argument("--state-dir")
    ap.add_argument("--jobs", type=int, default=os.cpu_count() or 2)
    args = ap.parse_args()

    layout = Layout(args.kestfs[0], args.kestfs[1], args.request)
    with open(args.base, "rb") as f:
        base = f.read()
    entries = read_entries(args.wlog)
    writes = sum(1 for e in entries if e[2] and not e[0] & FLAG_DISCARD)
    flushes = sum(1 for e in entries if e[0] & FLAG_FLUSH)
    discards = sum(1 for e in entries if e[0] & FLAG_DISCARD)

    # The replayed card must end as the card the machine left, or the recording is incomplete.
    card = bytearray(base)
    for _, offset, data in entries:
        card[offset:offset + len(data)] = data
    with open(args.final, "rb") as f:
        final_card = f.read()
    k0, k1 = layout.kestfs
    if card[k0:k1] != final_card[k0:k1] or card[layout.request] != final_card[layout.request]:
        print(f"FAIL: {args.name}: the replayed writes do not end as the card the run left")
        return 1
    tmp = tempfile.mkdtemp(prefix="replay-", dir="/dev/shm" if os.path.isdir("/dev/shm") else None)
    final_path = os.path.join(tmp, "final")
    with open(final_path, "wb") as f:
        f.write(card[k0:k1])
    problem, final_log = check_fs(final_path)
    if problem:
        os.rmdir(tmp)
        print(f"FAIL: {args.name}: the final log partition: {problem}")
        return 1

    # One check per distinct log partition image, two at a time; the verdicts in order after.
    seen = {}  # image hash -> future
    order = []  # (description, hash, request byte)
    torn = 0
    pending = []
    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        for n, (what, state) in enumerate(states(entries, base, layout, args.order,
                                                 random.Random(args.seed))):
            if what.startswith(TORN):
                torn += 1
                continue
            part = state[k0:k1]
            key = hashlib.blake2b(part, digest_size=16).digest()
            if key not in seen:
                path = os.path.join(tmp, f"s{n}")
                with open(path, "wb") as f:
                    f.write(part)
                seen[key] = pool.submit(check_fs, path)
                pending.append(seen[key])
                # Few copies waiting at a time: each is a whole log partition in memory.
                if len(pending) > 4 * args.jobs:
                    pending.pop(0).result()
            order.append((what, key, state[layout.request]))
    os.rmdir(tmp)

    violations = []
    kinds = {}  # (request cleared, END logged) -> states
    durable_lines = 0  # complete lines seen before the last flush (every state, uncached)
    interval_lines = 0
    last_where = None
    for index, (what, key, request) in enumerate(order):
        problem, log = seen[key].result()
        where = what.split(": ")[0]
        if args.order == "prefix":
            durable_lines = interval_lines
        elif where != last_where:
            durable_lines, last_where = interval_lines, where
        found = []
        if problem:
            found.append(problem)
        else:
            if NUL in log:
                found.append(f"a NUL byte in the log at byte {log.index(NUL)}")
            elif not final_log.startswith(log):
                at = complete_lines(os.path.commonprefix([log, final_log]))
                found.append(f"the log is no prefix of the final log from line {at + 1}: "
                             f"{log.split(NEWLINE)[at]!r}")
            lines = complete_lines(log)
            if lines < durable_lines:
                found.append(f"{durable_lines - lines} line(s) seen earlier are lost "
                             f"({lines} complete lines, {durable_lines} before)")
            interval_lines = max(interval_lines, lines)
            ended = log.startswith(END_LINE) or b"\n" + END_LINE in log
            kinds[request == 0, ended] = kinds.get((request == 0, ended), 0) + 1
            if request == 0 and not ended:
                last = log.rstrip(b"\n").split(b"\n")[-1].decode(errors="replace")
                found.append(f"request byte 0 without END in the log (last line: '{last}')")
        for text in found:
            violations.append(f"state {index} ({what}): {text}")

    print(f"{args.name}: {len(entries)} entries ({writes} writes, {flushes} flushes, "
          f"{discards} discards); {len(order)} crash states checked "
          f"({len(seen)} distinct log partitions, {torn} more with the superblock half "
          f"written left out); {len(violations)} violation(s)")
    names = {(False, False): "request set, no END", (False, True): "request set, END logged",
             (True, True): "request 0, END logged", (True, False): "request 0, no END"}
    print("  states: " + ", ".join(f"{names[k]} {kinds[k]}" for k in sorted(kinds)))
    for v in violations[:5]:
        print(f"  violation: {v}")
    if len(violations) > 5:
        print(f"  ... {len(violations) - 5} more")

    if args.states and args.state_dir:
        pick = sorted(random.Random(args.seed).sample(range(len(order)),
                                                      min(args.states, len(order))))
        checked = (s for s in states(entries, base, layout, args.order, random.Random(args.seed))
                   if not s[0].startswith(TORN))
        for n, (what, state) in enumerate(checked):
            if n not in pick:
                continue
            k = pick.index(n) + 1
            with open(os.path.join(args.state_dir, f"state-{k}.img"), "wb") as f:
                f.write(state)
            with open(os.path.join(args.state_dir, f"state-{k}.txt"), "w") as f:
                f.write(f"{n} {state[layout.request]} {what}\n")
    return 1 if violations else 0


if __name__ == "__main__":
    sys.exit(main())
