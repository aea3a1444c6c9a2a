#!/usr/bin/env python3
"""from_csv on the benchmark's edge-list file, alone and beside a thread spinning in pure
Python: a regular file never makes the load wait, so it keeps the interpreter lock
throughout and the busy thread must not slow it.

    python bench/busy_thread.py                            # this interpreter's tessarin
    python bench/busy_thread.py --python OLD/bin/python NEW/bin/python  # builds compared

Each run is a fresh process that loads the file once to warm the page cache, then starts
the spinner (or not) and times one more load; the interpreters and modes take turns, so
that a noisy moment hits them all. Prints the median load time of each and how far the
spinner got during the timed load, in iterations (one switch interval, 5 ms, is about
100,000: the lock changes hands as the call begins or ends).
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
    parser.add_argument("--python", nargs="+", default=[sys.executable],
                        help="interpreters to run the loads, each with its own tessarin")
    args = parser.parse_args()

    dataset = Dataset(args.nodes, args.edges, 1, complete=0, calls=0)
    dataset.ensure()
    results = {(python, mode): [] for python in args.python for mode in ("idle", "busy")}
    for _ in range(args.runs):
        for python, mode in results:
            out = subprocess.run([python, "-c", LOAD, str(dataset.csv), str(args.nodes), mode],
                                 capture_output=True, text=True, check=True)
            results[python, mode].append(json.loads(out.stdout))
    print(f"{dataset.csv.name}, {args.runs} runs each")
    for (python, mode), runs in results.items():
        ms = sorted(r["ms"] for r in runs)
        spins = statistics.median(r["spins"] for r in runs)
        print(f"  {python} {mode:4}: median {statistics.median(ms):6.1f} ms (min {ms[0]:.1f}, "
              f"max {ms[-1]:.1f}); spinner iterations during the load: median {spins:,.0f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
