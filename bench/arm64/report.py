#!/usr/bin/env python3
"""Ratios from the lines bench/arm64/guest.sh printed: report.py RESULTS USERDATA_MIB."""
import re
import statistics
import sys

results, size_mib = sys.argv[1], int(sys.argv[2])
SIDES = ("emmc_pe_test", "emmc_pe_test.timed", "emmc_pe_test.noprogress", "emmc_pe_test.plainfb",
         "emmc_pe_test.plainfb.timed", "fio")
# The progress lines of each timed variant, and the variant whose figures go with them.
TIMED = {"progress": "emmc_pe_test.timed", "progress.plainfb": "emmc_pe_test.plainfb.timed"}
runs = {}  # (side, pass) -> list of dicts, in round order
progress = {}  # pass -> list of dicts
cpu = {}  # (side, pass) -> list of (busy ticks, idle ticks, {task: ticks})

for line in open(results):
    w = line.split()
    if len(w) < 4:
        continue
    if w[0] in TIMED:
        m = re.search(r"(\d+) redraws (\d+) ns, blanking (\d+) ns, pass (\d+) ns, "
                      r"refresh requests (\d+) ns, page faults (\d+), user (\d+) us, system (\d+) us", line)
        n, d, c, p, f, pf, u, s = (int(x) for x in m.groups())
        progress.setdefault((w[0], w[1]), []).append({"n": n, "draw": d, "blank": c, "refresh": f,
                                              "faults": pf, "user": u, "sys": s})
        continue
    if w[0] == "cpu":
        tasks = {}
        for t in w[6:]:
            name, ticks = t.rsplit(":", 1)
            name = re.sub(r"^\(|\)$", "", name)
            tasks[name] = tasks.get(name, 0) + int(ticks)
        cpu.setdefault((w[1], w[2]), []).append((int(w[4]), int(w[5]), tasks))
        continue
    if w[0] not in SIDES:
        continue
    side, pss, rnd, run_ns, close_ns, status, user_ns, sys_ns = w[:8]
    if status != "0":
        sys.exit(f"a run failed: {line.strip()}")
    r = {"process": (int(run_ns) + int(close_ns)) / 1e9,
         "cpu": (int(user_ns) + int(sys_ns)) / 1e9, "user": int(user_ns) / 1e9}
    rest = " ".join(w[8:])
    if side == "fio":
        f = rest.split(";")
        kb, ms = (int(f[46]), int(f[49])) if pss == "write" else (int(f[5]), int(f[8]))
        if kb != size_mib * 1024:
            sys.exit(f"fio moved {kb} KiB, not {size_mib * 1024}: {line.strip()}")
        r["fio_own"] = ms / 1e3
        r["close"] = int(close_ns) / 1e9
        r["window"] = ms / 1e3 + int(close_ns) / 1e9
    else:
        m = re.search(r"Timestamp: (\d+)s\.(\d+)ms", rest)
        if not m:
            sys.exit(f"no timing line: {line.strip()}")
        r["window"] = int(m.group(1)) + int(m.group(2)) / 1e3
    runs.setdefault((side, pss), []).append(r)


def med(xs):
    return statistics.median(xs)


def col(rs, key):
    return [r[key] for r in rs]


rounds = len(runs[("fio", "write")])
print(f"{rounds} rounds, userdata {size_mib} MiB; seconds of guest time "
      "(-icount shift=4: 16 ns an instruction, both CPUs counted)")
print()
print(f"{'pass':7} {'window':11} {'program s':>10} {'fio s':>10} {'ratio':>7}   ratio per round")
for pss in ("write", "verify"):
    p, f = runs[("emmc_pe_test", pss)], runs[("fio", pss)]
    for win in ("window", "process"):
        ratios = [b[win] / a[win] for a, b in zip(p, f)]
        name = "pass+close" if win == "window" else "process"
        print(f"{pss:7} {name:11} {med(col(p, win)):10.3f} {med(col(f, win)):10.3f}"
              f" {med(ratios):7.3f}   {' '.join(f'{x:.3f}' for x in ratios)}")
print("(ratio: the program's rate / fio's = fio's time / the program's; median of the rounds)")
print()
for pss in ("write", "verify"):
    f = runs[("fio", pss)]
    p = runs[("emmc_pe_test", pss)]
    print(f"fio {pss}: its own clock {med(col(f, 'fio_own')):.3f} s + the last close "
          f"{med(col(f, 'close')) * 1e3:.1f} ms; whole process {med(col(f, 'process')):.3f} s, "
          f"its CPU {med(col(f, 'cpu')):.3f} s (user {med(col(f, 'user')):.3f})")
    print(f"program {pss}: its timing line {med(col(p, 'window')):.3f} s; whole process "
          f"{med(col(p, 'process')):.3f} s, its CPU {med(col(p, 'cpu')):.3f} s (user {med(col(p, 'user')):.3f})")
print()
for tag, timed_side in TIMED.items():
    for pss in ("write", "verify"):
        if (tag, pss) not in progress:
            continue
        pr = progress[(tag, pss)]
        timed = runs[(timed_side, pss)]
        memory = "this machine's framebuffer" if tag == "progress" else "plain pixel memory"
        shares = [(x["draw"] + x["blank"]) / (t["window"] * 1e9) for x, t in zip(pr, timed)]
        per = med([x["draw"] / x["n"] for x in pr])
        ref = med([x["refresh"] / x["n"] for x in pr])
        print(f"progress row, {pss} pass, {memory}: {pr[0]['n']} redraws, {per / 1e3:.0f} us a redraw "
              f"(~{per / 16 / 1e3:.0f}k instructions; the refresh request {ref / 1e3:.0f} us of it), "
              f"blanking {med(col(pr, 'blank')) / 1e3:.0f} us")
        print(f"  page faults a redraw {med([x['faults'] / x['n'] for x in pr]):.1f}; the redraws' CPU time"
              f" (10 ms ticks split it) user {med(col(pr, 'user')) / 1e3:.0f} ms, system {med(col(pr, 'sys')) / 1e3:.0f} ms")
        print(f"  the calls' share of the pass (its timing line): {med(shares) * 100:.2f} % "
              f"({' '.join(f'{x * 100:.2f}' for x in shares)})")
        if tag != "progress":
            continue
        base = runs[("emmc_pe_test", pss)]
        nop = runs[("emmc_pe_test.noprogress", pss)]
        diff = [(a["window"] - b["window"]) / a["window"] for a, b in zip(base, nop)]
        print(f"  without the calls the pass takes {med(col(nop, 'window')):.3f} s against "
              f"{med(col(base, 'window')):.3f} s: {med(diff) * 100:.2f} % less "
              f"({' '.join(f'{x * 100:.2f}' for x in diff)})")
        fio = runs[("fio", pss)]
        print(f"  against fio, pass+close, without the calls: "
              f"{med([b['window'] / a['window'] for a, b in zip(nop, fio)]):.3f}")
print()
for pss in ("write", "verify"):
    plain = runs.get(("emmc_pe_test.plainfb", pss))
    if not plain:
        continue
    fio = runs[("fio", pss)]
    ratios = [b["window"] / a["window"] for a, b in zip(plain, fio)]
    print(f"plain pixel memory (as a phone maps its framebuffer), {pss}: pass+close "
          f"{med(col(plain, 'window')):.3f} s, against fio {med(ratios):.3f} "
          f"({' '.join(f'{x:.3f}' for x in ratios)})")
print()
print("other tasks during each run (10 ms ticks, median; the machine's busy ticks first):")
for side in SIDES:
    for pss in ("write", "verify"):
        c = cpu.get((side, pss))
        if not c:
            continue
        names = sorted({n for _, _, t in c for n in t})
        tops = sorted(((med([t.get(n, 0) for _, _, t in c]), n) for n in names), reverse=True)
        tops = [f"{n} {v:g}" for v, n in tops if v > 0][:5]
        print(f"  {side} {pss}: busy {med([b for b, _, _ in c]):g}, idle {med([i for _, i, _ in c]):g};"
              f" {', '.join(tops)}")
