"""Memory benchmark of the two streaming inputs: a generator of edges into add_edges and a
multi-gigabyte edge-list file into from_csv. Each runs in a child of its own; its peak
resident memory beyond the start is compared with what the graph itself may take.

usage: python ci/stream_memory.py [--edges N] [--csv-gigabytes G] [--skip-csv] [--dir DIR]

Exits 1 when a peak exceeds the bound: the graph itself (4 bytes an edge and 8 a node, ids
being 32-bit at these sizes) plus the edges waiting to join it, 6 bytes each, at most as many
as the graph will hold.
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import textwrap
import time

CHILD = """
import json, sys, time
import tessarin
Graph = tessarin._graph.Graph

def peak():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024

kind, edges, size, path = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
start = peak()
began = time.perf_counter()
if kind == "generator":
    g = Graph(size)
    mask = size - 1
    g.add_edges((i & mask, (i * 7919) & mask) for i in range(edges))
else:
    g = Graph.from_csv(path, size, ",")
print(json.dumps({"growth": peak() - start, "seconds": time.perf_counter() - began}))
"""

SLACK = 64 << 20


def graph_bound(edges, size):
    return (4 + 6) * edges + 8 * size


def write_csv(path, gigabytes, size):
    """Records of two ids below `size`, written in blocks; returns the edge count."""
    target = int(gigabytes * (1 << 30))
    block = "".join(f"{i % size},{(i * 7919) % size}\n" for i in range(1 << 16)).encode()
    records_per_block = 1 << 16
    written = edges = 0
    with open(path, "wb") as f:
        while written < target:
            f.write(block)
            written += len(block)
            edges += records_per_block
    return edges


def measure(kind, edges, size, path=""):
    proc = subprocess.run([sys.executable, "-c", CHILD, kind, str(edges), str(size), path],
                          capture_output=True, text=True, check=True)
    result = json.loads(proc.stdout)
    bound = graph_bound(edges, size) + SLACK
    ok = result["growth"] <= bound
    print(f"{kind:9} {edges:>12,} edges  {result['seconds']:6.1f} s  peak growth "
          f"{result['growth'] / 2**20:8.0f} MiB  bound {bound / 2**20:8.0f} MiB  {'ok' if ok else 'EXCEEDED'}")
    return ok


def main():
    parser = argparse.ArgumentParser(description=textwrap.dedent(__doc__).splitlines()[0])
    parser.add_argument("--edges", type=int, default=50_000_000)
    parser.add_argument("--csv-gigabytes", type=float, default=2.0)
    parser.add_argument("--skip-csv", action="store_true")
    parser.add_argument("--dir", default=None, help="where to write the edge-list file")
    args = parser.parse_args()
    size = 1 << 20
    ok = measure("generator", args.edges, size)
    if not args.skip_csv:
        with tempfile.TemporaryDirectory(dir=args.dir) as directory:
            path = os.path.join(directory, "edges.csv")
            began = time.perf_counter()
            edges = write_csv(path, args.csv_gigabytes, size)
            print(f"wrote {os.path.getsize(path) / 2**30:.1f} GiB in {time.perf_counter() - began:.1f} s")
            ok = measure("from_csv", edges, size, path) and ok
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
