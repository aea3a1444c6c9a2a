#!/usr/bin/env python3
"""from_csv on the benchmark's edge-list file, alone and beside a thread spinning in pure
Python: a regular file never makes the load wait, so it keeps the interpreter lock
throughout and the busy thread must not slow it.

    python bench/busy_thread.py                          # this interpreter's tessarin
    python bench/busy_thread.py --python OTHER/bin/python  # another build, same file

Each run is a fresh process that loads the file once to warm the page cache, then starts
the spinner (or not) and times one more load. Prints the median load time of each mode and
how far the spinner got during the timed load, in iterations.
"""
from __future__ import annotations

import argparse
import json
import statistics
import subprocess
import sys
from pathlib import Path

BENCH = Path(__file__).resolve().parent
sys.path.insert(0, str(BENCH))

from data import Dataset  # noqa: E402

LOAD = """
import json, sys, threading, time, tessarin
Graph = tessarin._graph.Graph
path, size, busy = sys.argv[1], int(sys.argv[2]), sys.argv[3] == "busy"
Graph.from_csv(path, size, ",")
stop = False
spins = 0
def spin():
    global spins
    while not stop:
        spins += 1
spinner = threading.Thread(target=spin)
if busy:
    spinner.start()
    time.sleep(0.05)  # the spinner holds the lock, as it would in a real program
before = spins
start = time.perf_counter()
Graph.from_csv(path, size, ",")
took = time.perf_counter() - start
during = spins - before
stop = True
if busy:
    spinner.join()
print(json.dumps({"ms": took * 1e3, "spins": during}))
"""


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--nodes", type=int, default=1_000_000)
    parser.add_argument("--edges", type=int, default=10_000_000)
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--python", default=sys.executable, help="interpreter to run the loads")
    args = parser.parse_args()

    dataset = Dataset(args.nodes, args.edges, 1, complete=0, calls=0)
    dataset.ensure()
    results = {"idle": [], "busy": []}
    for _ in range(args.runs):
        for mode in results:  # interleaved, so that a noisy moment hits both modes
            out = subprocess.run([args.python, "-c", LOAD, str(dataset.csv), str(args.nodes), mode],
                                 capture_output=True, text=True, check=True)
            results[mode].append(json.loads(out.stdout))
    print(f"{args.python}: {dataset.csv.name}, {args.runs} runs each")
    for mode, runs in results.items():
        ms = sorted(r["ms"] for r in runs)
        spins = statistics.median(r["spins"] for r in runs)
        print(f"  {mode:4}: median {statistics.median(ms):7.1f} ms  (min {ms[0]:.1f}, max {ms[-1]:.1f})"
              f"  spinner iterations during the load: median {spins:,.0f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
