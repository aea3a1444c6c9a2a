#!/usr/bin/env python3
"""What each spelling of NumPy and pandas edge columns costs in `add_edges`, per edge, beside
the cost of merely iterating the same spelling (its floor) and of iterating it while taking
each id's `__index__` (the floor of any consumer that converts ids one by one).

    python bench/array_inputs.py [--edges N] [--runs R]

Every figure is the median of R runs, each in a fresh process of its own (ranges in
brackets), on the same seeded random columns of 64-bit ints over a million nodes.
"""
from __future__ import annotations

import argparse
import statistics
import subprocess
import sys

NODES = 1_000_000

SPELLINGS = {
    "list of int tuples": "edges = list(zip(u.tolist(), v.tolist()))",
    "zip(u.tolist(), v.tolist())": "edges = zip(u.tolist(), v.tolist())",
    "zip(df['u'].tolist(), df['v'].tolist())": "edges = zip(df['u'].tolist(), df['v'].tolist())",
    "df.itertuples(index=False, name=None)": "edges = df.itertuples(index=False, name=None)",
    "zip(u, v) over the arrays": "edges = zip(u, v)",
    # Python ints for a slice at a time: the speed of tolist() in constant memory.
    "chained zip(u[i:j].tolist(), v[i:j].tolist())": (
        "edges = itertools.chain.from_iterable(zip(u[i:i + 2**18].tolist(), v[i:i + 2**18].tolist())"
        " for i in range(0, m, 2**18))"),
}

# {setup} makes `edges` inside the timed region where building it is part of the spelling
# (tolist, zip), and outside it for the ready-made list.
WORKER = """
import itertools, operator, sys, time
import numpy as np, pandas as pd, tessarin
m, what = int(sys.argv[1]), sys.argv[2]
rng = np.random.default_rng(1)
u = rng.integers(0, {nodes}, m); v = rng.integers(0, {nodes}, m)
df = pd.DataFrame({{"u": u, "v": v}})
index = operator.index
prebuilt = {prebuilt}
g = tessarin._graph.Graph({nodes})
g.add_edges((n, n) for n in range(0, {nodes}, 512))  # the node table paid for, untimed
if prebuilt:
    {setup}
start = time.perf_counter()
if not prebuilt:
    {setup}
if what == "add_edges":
    g.add_edges(edges)
elif what == "iterate":
    for a, b in edges:
        pass
else:
    for a, b in edges:
        index(a); index(b)
print((time.perf_counter() - start) / m * 1e9)
"""


def run(spelling: str, what: str, edges: int) -> float:
    setup = SPELLINGS[spelling]
    code = WORKER.format(nodes=NODES, setup=setup, prebuilt=spelling == "list of int tuples")
    out = subprocess.run([sys.executable, "-c", code, str(edges), what],
                         check=True, capture_output=True, text=True).stdout
    return float(out)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--edges", type=int, default=2_000_000)
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()
    print(f"ns per edge, {args.edges:,} edges, median [range] of {args.runs} fresh processes")
    print(f"| spelling | add_edges | iterating alone | iterating with __index__ |")
    print("|---|---:|---:|---:|")
    for spelling in SPELLINGS:
        cells = []
        for what in ("add_edges", "iterate", "index"):
            times = sorted(run(spelling, what, args.edges) for _ in range(args.runs))
            cells.append(f"{statistics.median(times):.0f} [{times[0]:.0f}–{times[-1]:.0f}]")
        print(f"| `{spelling}` | " + " | ".join(cells) + " |", flush=True)


if __name__ == "__main__":
    main()
