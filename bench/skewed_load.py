#!/usr/bin/env python3
"""Memory of from_csv by how the edges' sources are spread: all from one node, Zipf, uniform.

    python bench/skewed_load.py                       # 20,000,000 edges over 1,000,000 nodes
    python bench/skewed_load.py --runs 3 --shapes hub,zipf
    python bench/skewed_load.py --placing          # placing alone, beside its floors

Generates each file once into bench/data (seeded, by bench/edge_generator.c: every edge from
node 0; sources following Zipf's law with exponent 1.3, node k having weight (k + 1)^-1.3;
sources uniform over the first 4096 nodes, many long lists written at once, the hardest case
for placing; uniform sources; targets uniform in all of them), then loads it in fresh processes, each
measured as bench/run.py measures a loading row: the memory freed by setup given back
(malloc_trim), the peak reset (clear_refs), then the load. Reports, per file, the median
peak added and retained bytes per edge, the page faults the load took (ru_minflt) and its
time; with --add-edges the same for Graph(n).add_edges over a list of the file's tuples
(made before the measurement). With --placing, times the placing stage alone (bench/placing.cpp, the core's merge of
loaded buckets into empty lists) on the two benchmark files beside its floors: reading the
buckets' bytes, and writing the node table's and the ids' bytes into fresh pages, small
and huge. Linux only.
"""
from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

BENCH = Path(__file__).resolve().parent
ROOT = BENCH.parent
DATA = BENCH / "data"
sys.path.insert(0, str(BENCH))
SHAPES = {"hub": "hub", "zipf": "zipf:1.3", "first4096": "first:4096", "uniform": "uniform"}

LOADER = r"""
import ctypes, gc, json, resource, sys, time, tessarin
Graph = tessarin._graph.Graph

def status(field):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith(field + ":"))

path, nodes, warm, add_edges = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4] == "1"
Graph.from_csv(warm, nodes, ",")  # code paths and lazy set-up, on a small file
if add_edges:  # the file's edges as a list of tuples, made before the measurement
    with open(path, "rb") as f:
        edges = [tuple(map(int, line.split(b","))) for line in f]
    Graph(nodes).add_edges(edges[:1000])
gc.collect()
ctypes.CDLL("libc.so.6").malloc_trim(0)
with open("/proc/self/clear_refs", "w") as clear:
    clear.write("5")  # the peak (VmHWM) restarts from the current RSS
before = status("VmRSS")
faults = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
start = time.perf_counter()
if add_edges:
    g = Graph(nodes)
    g.add_edges(edges)
else:
    g = Graph.from_csv(path, nodes, ",")
elapsed = time.perf_counter() - start
faults = resource.getrusage(resource.RUSAGE_SELF).ru_minflt - faults
print(json.dumps({"peak": status("VmHWM") - before, "retained": status("VmRSS") - before,
                  "faults": faults, "seconds": elapsed}))
"""


def generator(work: Path) -> Path:
    binary = work / "edge_generator"
    subprocess.run(["cc", "-O2", str(BENCH / "edge_generator.c"), "-o", str(binary), "-lm"],
                   check=True)
    return binary


def ensure(binary: Path, shape: str, edges: int, nodes: int, seed: int) -> Path:
    path = DATA / f"sources-{shape}-{nodes}-{edges}-s{seed}.csv"
    if path.exists():
        return path
    DATA.mkdir(parents=True, exist_ok=True)
    partial = path.with_name(path.name + ".tmp")  # never a file that looks complete
    with open(partial, "wb") as out:
        subprocess.run([str(binary), str(edges), str(nodes), str(seed), SHAPES[shape]],
                       stdout=out, check=True)
        out.flush()
        os.fsync(out.fileno())  # written back now, not under a measured load
    partial.replace(path)
    return path


def placing(runs: int) -> None:
    from data import Dataset

    with tempfile.TemporaryDirectory() as work:
        binary = Path(work) / "placing"
        subprocess.run(["g++", "-std=c++20", "-O3", "-DNDEBUG", f"-I{ROOT / 'src'}",
                        str(BENCH / "placing.cpp"), str(ROOT / "src/core/graph/adjacency.cpp"),
                        str(ROOT / "src/core/memory.cpp"), "-o", str(binary)], check=True)
        print(f"placing alone, medians of {runs} (page faults of one run)\n")
        print("| stage | 1 M nodes, 10 M edges | 10 M nodes, 10 M edges |")
        print("|---|---:|---:|")
        rows: dict[str, list[str]] = {}
        for nodes in (1_000_000, 10_000_000):
            dataset = Dataset(nodes, 10_000_000, 1, complete=0, calls=0)
            dataset.ensure()
            out = subprocess.run([str(binary), str(dataset.bin), str(nodes), str(runs)],
                                 check=True, capture_output=True, text=True).stdout
            for name, (ms, faults) in json.loads(out).items():
                rows.setdefault(name, []).append(f"{ms:.0f} ms ({faults:,} faults)")
        for name, cells in rows.items():
            print(f"| {name} | {' | '.join(cells)} |")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--edges", type=int, default=20_000_000)
    parser.add_argument("--nodes", type=int, default=1_000_000)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--runs", type=int, default=3, help="fresh processes per file")
    parser.add_argument("--shapes", default=",".join(SHAPES), help="of " + ", ".join(SHAPES))
    parser.add_argument("--file", action="append", default=[], metavar="PATH:NODES",
                        help="also measure this edge-list file (with --shapes '' alone)")
    parser.add_argument("--add-edges", action="store_true",
                        help="measure Graph(n).add_edges(list of the file's tuples) instead")
    parser.add_argument("--placing", action="store_true",
                        help="time the placing stage alone instead, beside its floors")
    args = parser.parse_args()
    if args.placing:
        placing(max(args.runs, 5))
        return 0

    with tempfile.TemporaryDirectory() as work:
        binary = generator(Path(work))
        warm = Path(work) / "warm.csv"
        with open(warm, "wb") as out:
            subprocess.run([str(binary), "10000", str(args.nodes), "0", "uniform"], stdout=out,
                           check=True)
        what = "Graph(n).add_edges(a list of tuples)" if args.add_edges else "Graph.from_csv"
        print(f"{what}: {args.edges:,} edges over {args.nodes:,} nodes; medians of {args.runs} "
              f"fresh processes\n")
        print("| sources | peak added | retained | page faults | load |")
        print("|---|---:|---:|---:|---:|")
        loads = [(shape, ensure(binary, shape, args.edges, args.nodes, args.seed), args.nodes)
                 for shape in filter(None, args.shapes.split(","))]
        for path_and_nodes in args.file:
            path, nodes = path_and_nodes.rsplit(":", 1)
            loads.append((path, Path(path), int(nodes)))
        for shape, path, nodes in loads:
            edges = args.edges if shape in SHAPES else sum(1 for _ in open(path, "rb"))
            runs = [json.loads(subprocess.run(
                [sys.executable, "-c", LOADER, str(path), str(nodes), str(warm),
                 "1" if args.add_edges else "0"],
                check=True, capture_output=True, text=True).stdout) for _ in range(args.runs)]
            peak, retained, faults, seconds = (
                statistics.median(r[k] for r in runs) for k in ("peak", "retained", "faults", "seconds"))
            name = f"{shape} ({SHAPES[shape]})" if shape in SHAPES else Path(shape).name
            print(f"| {name} | {peak / edges:.2f} B/edge | {retained / edges:.2f} B/edge | "
                  f"{faults:,.0f} | {seconds * 1e3:.0f} ms |", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
