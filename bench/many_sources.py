#!/usr/bin/env python3
"""Many searches over one graph: one process against worker processes and a Dask cluster,
with examples/many_sources.py doing the work exactly as a user would run it.

    python bench/many_sources.py                      # the benchmark graph: about 6 minutes idle
    python bench/many_sources.py --nodes 50000 --edges 500000 --full 200 --cutoff-sources 20000   # seconds

Two workloads on the seeded benchmark graph: full-reach searches from sampled sources, and
cutoff-2 searches. Each runs three ways: one process (load once, search in a loop); a pool
of worker processes; a Dask LocalCluster of as many single-threaded worker processes. For
the workers, the wall time from the first submission to the last summary is split into the
slowest worker's load, the busiest worker's searching, and the rest (starting processes,
shipping chunks and summaries, scheduling, waiting on the other worker). The Dask
cluster's own start-up is shown apart: a cluster normally outlives one computation. Every
summary of the workers is checked against the one process's.
"""
from __future__ import annotations

import argparse
import contextlib
import json
import os
import pickle
import sys
import time
from pathlib import Path

BENCH = Path(__file__).resolve().parent
sys.path.insert(0, str(BENCH))
# The example itself, importable by the worker processes too (they inherit sys.path).
sys.path.insert(0, str(BENCH.parent / "examples"))

import many_sources  # noqa: E402
from data import Dataset  # noqa: E402


def one_process(path: str, size: int, sources: list[int], cutoff: int | None) -> dict:
    started = time.perf_counter()
    graph = many_sources.Graph.from_csv(path, size, ",")
    loaded = time.perf_counter()
    cpu = time.process_time()
    summaries = [many_sources.summarise(graph, s, cutoff) for s in sources]
    searched = time.perf_counter()
    cpu = time.process_time() - cpu
    del graph
    return {"load": loaded - started, "search": searched - loaded, "wall": searched - started,
            "core share": cpu / (searched - loaded), "summaries": summaries}


def workers_run(run, sources: list[int], chunk: int) -> dict:
    chunks = many_sources.split(sources, chunk)
    started = time.perf_counter()
    results = run(chunks)
    wall = time.perf_counter() - started
    loads: dict[str, float] = {}
    searches: dict[str, float] = {}
    for r in results:
        loads[r.worker] = r.load_seconds
        searches[r.worker] = searches.get(r.worker, 0.0) + r.search_seconds
    return {
        "wall": wall, "loads": loads, "searches": searches,
        "load": max(loads.values()), "search": max(searches.values()),
        "rest": wall - max(loads.values()) - max(searches.values()),
        "chunks": len(chunks), "bytes back": len(pickle.dumps(results)),
        "summaries": [s for r in results for s in r.summaries],
    }


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--nodes", type=int, default=1_000_000)
    parser.add_argument("--edges", type=int, default=10_000_000)
    parser.add_argument("--seed", type=int, default=1, help="the data set's seed")
    parser.add_argument("--full", type=int, default=1000, help="full-reach sources")
    parser.add_argument("--cutoff-sources", type=int, default=200_000, help="cutoff-2 sources")
    parser.add_argument("--workers", type=int, default=2)
    parser.add_argument("--tasks-per-worker", type=int, default=8,
                        help="chunks per worker (the example's default is 8)")
    parser.add_argument("--only", default="pool,dask", help="pool, dask or both")
    parser.add_argument("--json", help="also write every figure to this file")
    args = parser.parse_args()
    ways = args.only.split(",")
    sys.stdout.reconfigure(line_buffering=True)  # each table as soon as it is measured, also into a file

    data = Dataset(args.nodes, args.edges, args.seed, complete=2, calls=1)
    data.ensure()
    path, size = str(data.csv), data.n
    loadavg = os.getloadavg()
    print(f"{data.csv.name}: {size:,} nodes, {args.edges:,} edges; {args.workers} workers; "
          f"load average {loadavg[0]:.2f} before")

    workloads = [("full reach", args.full, None), ("cutoff 2", args.cutoff_sources, 2)]
    figures: dict = {"data": data.csv.name, "workers": args.workers, "loadavg before": loadavg}
    with contextlib.ExitStack() as stack:  # closes whatever of the Dask cluster was started
        client = None
        if "dask" in ways:
            from distributed import Client, LocalCluster

            started = time.perf_counter()
            cluster = stack.enter_context(LocalCluster(
                n_workers=args.workers, threads_per_worker=1, processes=True, dashboard_address=None))
            client = stack.enter_context(Client(cluster))
            figures["dask cluster start"] = time.perf_counter() - started
            print(f"Dask LocalCluster of {args.workers} processes started in "
                  f"{figures['dask cluster start']:.2f} s (not counted below)")
        for name, count, cutoff in workloads:
            sources = many_sources.pick_sources(size, count, seed=7)
            chunk = max(1, -(-len(sources) // (args.workers * args.tasks_per_worker)))
            rows = {"one process": one_process(path, size, sources, cutoff)}
            if "pool" in ways:
                rows["process pool"] = workers_run(
                    lambda chunks: many_sources.run_in_processes(path, size, ",", chunks, cutoff,
                                                                 args.workers), sources, chunk)
            if "dask" in ways:
                rows["Dask"] = workers_run(
                    lambda chunks: many_sources.run_on_dask(client, path, size, ",", chunks, cutoff),
                    sources, chunk)
            report(name, len(sources), rows)
            figures[name] = {way: {k: v for k, v in row.items() if k != "summaries"}
                             for way, row in rows.items()}
    figures["loadavg after"] = os.getloadavg()
    print(f"load average {figures['loadavg after'][0]:.2f} after")
    if args.json:
        Path(args.json).write_text(json.dumps(figures, indent=1))
    return 0


def report(name: str, count: int, rows: dict) -> None:
    base = rows["one process"]
    for way, row in rows.items():
        assert row["summaries"] == base["summaries"], f"{way} disagrees with one process"
    print(f"\n{name}: {count:,} sources")
    print("| | wall | load (slowest worker) | search (busiest worker) | rest | "
          "searches/s | vs one process: wall, searching |")
    print("|---|---:|---:|---:|---:|---:|---:|")
    print(f"| one process | {base['wall']:.2f} s | {base['load']:.2f} s | {base['search']:.2f} s | "
          f"| {count / base['search']:,.0f} | |")
    # Below 1 when other work on the machine took the core: the ratios then say little.
    notes = [f"one process: searched on {base['core share']:.0%} of a core"]
    for way, row in rows.items():
        if way == "one process":
            continue
        per_worker = ", ".join(f"{row['loads'][w]:.2f}/{row['searches'][w]:.2f}" for w in sorted(row["loads"]))
        notes.append(f"{way}: load/search per worker {per_worker} s; {row['chunks']} chunks; "
                     f"about {row['bytes back'] / count:.0f} bytes back a source (the summaries "
                     "pickled here: an estimate of what the workers sent)")
        print(f"| {way}, {len(row['loads'])} workers | {row['wall']:.2f} s | {row['load']:.2f} s | "
              f"{row['search']:.2f} s | {row['rest']:.2f} s | {count / (row['wall'] - row['load']):,.0f} | "
              f"{base['wall'] / row['wall']:.2f}x, {base['search'] / (row['wall'] - row['load']):.2f}x |")
    for note in notes:
        print(note)


if __name__ == "__main__":
    sys.exit(main())
