#!/usr/bin/env python3
"""Where a full run's time went: the top entries of each list.

Reads what scripts/test.sh leaves in the two trees:
  <tree>/compile-stats.txt   processor seconds, peak KiB and output of every
                             compile and link (scripts/timing/compile_wrapper.sh)
  <tree>/Testing/Temporary/LastTest*.log
                             ctest's log: each test's command and time
  <tree>/bench-times.txt     the benchmarks' output, each line after the
                             wall-clock second it was printed at
and prints, per tree, the compiles and links by processor time and by peak
memory, the test executables by the sum of their tests' times, the single
tests, and the benchmarks by wall time (fixtures included).

  python3 scripts/timing/report.py [--top N] [TREE ...]
(default trees: build-release and build-check beside this script's repository)
"""
import argparse
import collections
import os
import re
import sys


def rel(path, tree):
    path = os.path.normpath(path)
    if not os.path.isabs(path):
        return path
    try:
        return os.path.relpath(path, tree)
    except ValueError:
        return path


def compile_rows(tree):
    """Latest entry per output: a rebuild replaces what an earlier build wrote."""
    rows = {}
    path = os.path.join(tree, "compile-stats.txt")
    if not os.path.exists(path):
        return rows
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            parts = line.split(None, 2)
            if len(parts) != 3:
                continue
            try:
                seconds, kib = float(parts[0]), int(parts[1])
            except ValueError:
                continue
            rows[rel(parts[2].strip(), tree)] = (seconds, kib)
    return rows


TEST_START = re.compile(r"^\d+/\d+ Test: (.+)$")
COMMAND = re.compile(r'^Command: "([^"]+)"(?: "([^"]+)")?(?: "([^"]+)")?')
# A test run through an interpreter is named by its script.
INTERPRETERS = {"bash", "sh", "node", "python3", "env"}
TEST_TIME = re.compile(r'^"?(.+?)"? time elapsed: (\d+):(\d+):([\d.]+)$|^Test time =\s+([\d.]+) sec')


def test_rows(tree):
    """(test, executable, seconds) from ctest's logs of the tree."""
    folder = os.path.join(tree, "Testing", "Temporary")
    if not os.path.isdir(folder):
        return []
    out = []
    for name in sorted(os.listdir(folder)):
        if not (name.startswith("LastTest") and name.endswith(".log")):
            continue
        test = exe = None
        with open(os.path.join(folder, name), encoding="utf-8", errors="replace") as f:
            for line in f:
                line = line.rstrip("\n")
                m = TEST_START.match(line)
                if m:
                    test, exe = m.group(1), None
                    continue
                m = COMMAND.match(line)
                if m and test:
                    words = [os.path.basename(w) for w in m.groups() if w]
                    while len(words) > 1 and words[0] in INTERPRETERS:
                        words.pop(0)
                    exe = words[0]
                    continue
                m = TEST_TIME.match(line)
                if m and test and m.group(5):
                    out.append((test, exe or "?", float(m.group(5))))
                    test = exe = None
    return out


BENCH_ROW = re.compile(r"^(\S+)\s+[\d.]+ \w?s\s")


def bench_rows(tree):
    """Wall seconds of each benchmark row: from the line before it to its own."""
    path = os.path.join(tree, "bench-times.txt")
    if not os.path.exists(path):
        return []
    out, last = [], None
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            stamp, _, text = line.rstrip("\n").partition(" ")
            try:
                t = float(stamp)
            except ValueError:
                continue
            if last is None:
                last = t
            m = BENCH_ROW.match(text)
            if m:
                out.append((m.group(1), t - last))
                last = t
    return out


def table(title, rows, fmt, top):
    print(f"== {title}")
    if not rows:
        print("   (nothing recorded)")
        return
    for i, row in enumerate(rows[:top], 1):
        print(f"{i:4d}  " + fmt(row))
    print()


def main():
    repo = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--top", type=int, default=20)
    ap.add_argument("trees", nargs="*")
    args = ap.parse_args()
    trees = args.trees or [os.path.join(repo, "build-release"), os.path.join(repo, "build-check")]
    for tree in trees:
        tree = os.path.abspath(tree)
        name = os.path.basename(tree)
        if not os.path.isdir(tree):
            print(f"== {name}: no such tree\n")
            continue
        comp = compile_rows(tree)
        total = sum(s for s, _ in comp.values())
        print(f"#### {name}: {len(comp)} compiles and links, {total:.0f} processor seconds in all\n")
        by_time = sorted(comp.items(), key=lambda kv: -kv[1][0])
        table(f"{name}: compiles and links by processor seconds", by_time,
              lambda r: f"{r[1][0]:8.1f} s {r[1][1] / 1024:8.0f} MiB  {r[0]}", args.top)
        by_mem = sorted(comp.items(), key=lambda kv: -kv[1][1])
        table(f"{name}: compiles and links by peak memory", by_mem,
              lambda r: f"{r[1][1] / 1024:8.0f} MiB {r[1][0]:8.1f} s  {r[0]}", args.top)
        tests = test_rows(tree)
        per_exe = collections.defaultdict(lambda: [0.0, 0])
        for _, exe, s in tests:
            per_exe[exe][0] += s
            per_exe[exe][1] += 1
        table(f"{name}: test executables by the sum of their tests' seconds ({len(tests)} tests)",
              sorted(per_exe.items(), key=lambda kv: -kv[1][0]),
              lambda r: f"{r[1][0]:8.1f} s {r[1][1]:6d} tests  {r[0]}", args.top)
        table(f"{name}: single tests by seconds", sorted(tests, key=lambda r: -r[2]),
              lambda r: f"{r[2]:8.1f} s  {r[0]}  ({r[1]})", args.top)
        bench = bench_rows(tree)
        if bench:
            table(f"{name}: benchmarks by wall seconds, fixtures included ({sum(s for _, s in bench):.0f} s in all)",
                  sorted(bench, key=lambda r: -r[1]), lambda r: f"{r[1]:8.1f} s  {r[0]}", args.top)
    return 0


if __name__ == "__main__":
    sys.exit(main())
