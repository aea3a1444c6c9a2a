#!/usr/bin/env python3
"""Where from_csv's time goes, stage by stage, on the benchmark's edge-list file.

    python bench/load_breakdown.py                 # the default benchmark file
    python bench/load_breakdown.py --nodes 10000000 --edges 10000000

Compiles bench/load_breakdown.cpp against the core (g++, -O3) and runs it, then times
Graph.from_csv from Python on the same file in fresh processes: the difference to the
core's own load is what the binding adds (argument conversion, the Python object). The
reader's stages run twice, the file read and the file mapped, beside the floors of each
(every byte loaded) and of bucketing (its stores alone, its fresh pages alone). Each
figure is a median of wall time: on a busy machine, compare stages run in turns instead.
Prints a Markdown table.
"""
from __future__ import annotations

import argparse
import json
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

BENCH = Path(__file__).resolve().parent
ROOT = BENCH.parent
sys.path.insert(0, str(BENCH))

from data import Dataset  # noqa: E402

CORE_SOURCES = [
    "src/core/memory.cpp",
    "src/core/graph/adjacency.cpp",
    "src/core/graph/graph.cpp",
    "src/core/graph/from_csv.cpp",
    "src/core/io/edge_list_error.cpp",
    "src/core/io/edge_list_reader.cpp",
    "src/core/io/file_window.cpp",
]

PYTHON_LOAD = """
import sys, time, tessarin
Graph = tessarin._graph.Graph
Graph.from_csv(sys.argv[1], int(sys.argv[2]), ",")
start = time.perf_counter()
Graph.from_csv(sys.argv[1], int(sys.argv[2]), ",")
print((time.perf_counter() - start) * 1e3)
"""


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--nodes", type=int, default=1_000_000)
    parser.add_argument("--edges", type=int, default=10_000_000)
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()

    dataset = Dataset(args.nodes, args.edges, 1, complete=0, calls=0)
    dataset.ensure()
    with tempfile.TemporaryDirectory() as work:
        binary = Path(work) / "load_breakdown"
        subprocess.run(
            ["g++", "-std=c++20", "-O3", "-DNDEBUG", f"-I{ROOT / 'src'}",
             str(BENCH / "load_breakdown.cpp"), *(str(ROOT / s) for s in CORE_SOURCES),
             "-o", str(binary)],
            check=True,
        )
        out = subprocess.run([str(binary), str(dataset.csv), str(args.nodes), str(args.runs)],
                             check=True, capture_output=True, text=True).stdout
    stages = json.loads(out)
    python = statistics.median(
        float(subprocess.run([sys.executable, "-c", PYTHON_LOAD, str(dataset.csv), str(args.nodes)],
                             check=True, capture_output=True, text=True).stdout)
        for _ in range(args.runs)
    )
    stages["Graph.from_csv from Python, end to end"] = python

    size_mb = dataset.csv.stat().st_size / 1e6
    print(f"{args.nodes:,} nodes, {args.edges:,} edges, {size_mb:.1f} MB; medians of {args.runs}\n")
    print("| stage | ms | ns per edge |")
    print("|---|---:|---:|")
    for name, ms in stages.items():
        print(f"| {name} | {ms:.0f} | {ms * 1e6 / args.edges:.1f} |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
