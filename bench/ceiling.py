#!/usr/bin/env python3
"""The largest graph from_csv loads on this machine, streamed from a generator process.

    python bench/ceiling.py --edges 2500000000          # 2.5 billion edges, out-degree 10
    python bench/ceiling.py --edges 100000000 --degree 10 --search
    python bench/ceiling.py --edges 300000000 --sources zipf:1.3   # skewed sources

bench/edge_generator.c (compiled here with cc) writes random edges "u,v" over edges /
degree nodes into a pipe, as fast as it can, with sources spread as --sources says
(uniform; hub: all from node 0; zipf:S; first:K) and uniform targets; a fresh Python
process loads the pipe with Graph.from_csv and reports the load's time and its peak resident memory (VmHWM), and with
--search the time of one full-reach search from node 0. Nothing touches the disk. Not part
of CI: at the default size it needs about 20 GB of memory and a few minutes.
"""
from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

LOADER = r"""
import json, sys, time, tessarin
Graph = tessarin._graph.Graph

def status(field):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith(field + ":"))

path, nodes, search = sys.argv[1], int(sys.argv[2]), sys.argv[3] == "1"
before = status("VmRSS")
start = time.perf_counter()
g = Graph.from_csv(path, nodes, ",")
loaded = time.perf_counter() - start
result = {"load_s": loaded, "peak": status("VmHWM"), "before": before, "retained": status("VmRSS") - before}
if search:
    start = time.perf_counter()
    reached = len(g.single_source_shortest_path_length(0))
    result.update(search_s=time.perf_counter() - start, reached=reached, peak_after_search=status("VmHWM"))
print(json.dumps(result))
"""


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--edges", type=int, default=2_500_000_000)
    parser.add_argument("--degree", type=int, default=10, help="average out-degree")
    parser.add_argument("--search", action="store_true", help="also time one full-reach search")
    parser.add_argument("--sources", default="uniform",
                        help="how sources are spread: uniform, hub, zipf:S or first:K")
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    nodes = max(1, args.edges // args.degree)

    with tempfile.TemporaryDirectory() as work:
        generator = Path(work) / "generate"
        subprocess.run(["cc", "-O2", str(Path(__file__).resolve().parent / "edge_generator.c"),
                        "-o", str(generator), "-lm"], check=True)
        fifo = Path(work) / "edges"
        os.mkfifo(fifo)
        began = time.perf_counter()
        loader = subprocess.Popen([sys.executable, "-c", LOADER, str(fifo), str(nodes),
                                   "1" if args.search else "0"], stdout=subprocess.PIPE, text=True)
        with open(fifo, "wb") as pipe:
            writer = subprocess.run([str(generator), str(args.edges), str(nodes), str(args.seed),
                                     args.sources], stdout=pipe)
        out, _ = loader.communicate()
        if loader.returncode != 0 or writer.returncode != 0:
            print(f"failed: loader {loader.returncode}, generator {writer.returncode}", file=sys.stderr)
            return 1
    result = json.loads(out)
    gib = 1 << 30
    print(f"{args.edges:,} edges over {nodes:,} nodes, {args.sources} sources, streamed through a pipe "
          f"({time.perf_counter() - began:.0f} s in all)")
    print(f"  from_csv: {result['load_s']:.1f} s; peak resident {result['peak'] / gib:.1f} GiB "
          f"({result['peak'] / args.edges:.1f} bytes/edge); the graph keeps "
          f"{result['retained'] / gib:.1f} GiB ({result['retained'] / args.edges:.1f} bytes/edge)")
    if args.search:
        print(f"  full-reach search from node 0: {result['search_s']:.1f} s, {result['reached']:,} "
              f"nodes reached; peak resident then {result['peak_after_search'] / gib:.1f} GiB")
    return 0


if __name__ == "__main__":
    sys.exit(main())
