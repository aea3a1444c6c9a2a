#!/usr/bin/env python3
"""Side-by-side benchmark of tessarin against other Python graph libraries.

    python bench/run.py                 # default scale; rewrites bench/results.*
    python bench/run.py --quick         # small scale, a smoke run of 40-55 s
    python bench/run.py --only bfs,cutoff --libs tessarin,igraph,floor

Every figure comes from a worker process (`run.py ... --worker WORKLOAD:KEY
...`) that imports the one library it measures: anything that starts a thread
in a process (pandas, numpy's BLAS, an OpenMP runtime) measurably slows some
native loaders down, so no process measures two libraries. The driver only
generates data, spawns workers and reports. Peers that are not installed are
skipped with a note.
"""
from __future__ import annotations

import argparse
import ctypes
import gc
import importlib
import importlib.metadata
import importlib.util
import json
import math
import os
import platform
import resource
import statistics
import subprocess
import sys
import time
from pathlib import Path

BENCH = Path(__file__).resolve().parent
sys.path.insert(0, str(BENCH))

from data import DATA_DIR, Dataset  # noqa: E402
from peers import IMPLS, MEMORY_OF, WORKLOADS, find, units  # noqa: E402

DEFAULT = {"scale": (1_000_000, 10_000_000), "complete": 3000, "calls": 20_000}
QUICK = {"scale": (20_000, 200_000), "complete": 600, "calls": 2_000}
SEED = 1
SLOW_DIV = 20  # slow peers get 1/SLOW_DIV of the edges
REPEAT = 5
# Rows whose runs take longer than this are run only MIN_RUNS times, which
# keeps the default scale within minutes; a median of three still discards
# one outlier.
LONG_RUN = 1.0
MIN_RUNS = 3
# Workloads that search a prebuilt graph: one worker per library runs them
# all, so that building its graph, the slow part, happens once.
SHARED = ("bfs", "cutoff", "adjlist")
README_BEGIN = "<!-- results:begin -->"
README_END = "<!-- results:end -->"


# --- worker side -----------------------------------------------------------

def timed(impl, state):
    # The GC stays on, as in a user's program, but whatever exists before the
    # call (inputs prepared by the harness) is frozen: each library pays for
    # collecting the objects it creates, not for traversing the harness's.
    gc.collect()
    gc.freeze()
    try:
        start = time.perf_counter()
        result = impl.run(state)
        return time.perf_counter() - start, result
    finally:
        gc.unfreeze()


def _status_kib(field):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise KeyError(field)


def _settle():
    """Returns the RSS to measure from, after giving back what setup freed
    (else the run reuses those pages and seems to need no memory) and
    resetting the peak (else setup's own peak would hide the run's)."""
    gc.collect()
    try:
        ctypes.CDLL("libc.so.6").malloc_trim(0)
    except (OSError, AttributeError):
        pass  # not glibc: the figures only get noisier
    try:
        with open("/proc/self/clear_refs", "w") as clear:
            clear.write("5")  # resets ru_maxrss (VmHWM) to the current RSS
        return _status_kib("VmRSS")
    except OSError:
        return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss


def measure(impl, ds, warm, repeat):
    # The warm-up runs the same code on the smaller instance `warm`: imports,
    # lazy initialisation and the page cache are then warm, at a fraction of
    # the cost of a full run, which matters when one run takes ten seconds.
    warmup = timed(impl, impl.setup(warm))[0]
    state = impl.setup(ds)
    # The first full run is also the one that shows the memory a user's
    # load adds: in a fresh process, nothing of this size has run before.
    before = _settle()
    first, result = timed(impl, state)
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
    retained = _status_kib("VmRSS") - before
    check = impl.check(result, state)
    del result
    times = [first]
    while len(times) < (repeat if first < LONG_RUN else MIN_RUNS):
        elapsed, result = timed(impl, state)
        del result  # freed outside the timed region
        times.append(elapsed)
    return {"warmup": warmup, "times": times, "median": statistics.median(times),
            "check": check, "peak_bytes": peak * 1024, "retained_bytes": retained * 1024}


def version(lib):
    if lib == "python":
        return platform.python_version()
    try:
        return getattr(sys.modules[lib], "__version__", None) or importlib.metadata.version(lib)
    except (KeyError, importlib.metadata.PackageNotFoundError):
        return None


def worker(args):
    impls = [find(*job.split(":")) for job in args.worker]
    lib = impls[0].lib
    if lib != "python":
        # Imported before anything is measured: the first import of some
        # libraries costs more memory than the graph they then load.
        importlib.import_module(lib)
    ds = dataset(args)
    warm = ds.scaled(args.slow_div)
    outs = [{**measure(impl, ds, warm, args.repeat), "version": version(lib)} for impl in impls]
    print(json.dumps(outs))


# --- driver side -----------------------------------------------------------

def dataset(args) -> Dataset:
    return Dataset(*args.scale, args.seed, args.complete, args.calls)


def available(lib):
    return lib == "python" or importlib.util.find_spec(lib) is not None


def spawn(args, job, ds):
    cmd = [sys.executable, str(Path(__file__).resolve()),
           "--scale", f"{ds.n},{ds.m}", "--seed", str(ds.seed), "--complete", str(ds.complete),
           "--calls", str(ds.calls), "--repeat", str(args.repeat),
           "--slow-div", str(args.slow_div),
           "--worker", *(f"{impl.workload}:{impl.key}" for impl in job)]
    proc = subprocess.run(cmd, capture_output=True, text=True)
    if proc.returncode:
        last = (proc.stderr.strip().splitlines() or ["no output"])[-1]
        print(f"  ! {', '.join(i.label for i in job)}: worker failed ({last})", flush=True)
        return []
    return json.loads(proc.stdout.strip().splitlines()[-1])


def instance(impl, ds):
    if impl.workload == "complete":
        return f"{ds.complete:,} nodes, {units(impl, ds):,} edges"
    text = f"{ds.n:,} nodes, {ds.m:,} edges"
    return text + (f", {ds.calls:,} sources" if impl.workload == "cutoff" else "")


def row_of(impl, ds, out):
    count = units(impl, ds)
    return {
        "workload": impl.workload, "key": impl.key, "label": impl.label, "lib": impl.lib,
        "floor": impl.floor, "slow": impl.slow, "note": impl.note, "n": ds.n, "m": ds.m,
        "instance": instance(impl, ds), "unit": WORKLOADS[impl.workload].unit, "units": count,
        **out,
        "per_unit": out["median"] / count,
        "peak_per_unit": out["peak_bytes"] / count,
        "retained_per_unit": out["retained_bytes"] / count,
    }


def plan(args):
    """The worker processes to run, each a list of rows of one library."""
    missing = sorted({i.lib for i in IMPLS if not available(i.lib)})
    for lib in missing:
        print(f"note: {lib} is not installed; its rows are skipped")
    jobs, shared = [], {}
    for impl in IMPLS:
        if (impl.lib in missing or (args.only is not None and impl.workload not in args.only)
                or (args.libs is not None and impl.lib not in args.libs
                    and not (impl.floor and "floor" in args.libs))):
            continue
        if impl.workload in SHARED:
            if (impl.lib, impl.slow) not in shared:
                shared[impl.lib, impl.slow] = []
                jobs.append(shared[impl.lib, impl.slow])
            shared[impl.lib, impl.slow].append(impl)
        else:
            jobs.append([impl])
    return jobs


def run_all(args, jobs):
    full = dataset(args)
    slow = full.scaled(args.slow_div)
    # The workers warm up on the instance one step smaller than their own.
    for ds in (full, slow, slow.scaled(args.slow_div)):
        start = time.perf_counter()
        if ds.ensure():
            print(f"generated {ds.csv.name} and its copies in {time.perf_counter() - start:.1f} s")
    rows = []
    for job in jobs:
        ds = slow if job[0].slow else full
        started = time.perf_counter()
        outs = spawn(args, job, ds)
        rows += [row_of(impl, ds, out) for impl, out in zip(job, outs)]
        if outs:
            names = ", ".join(f"{i.workload}: {i.label}" for i in job)
            print(f"  {time.perf_counter() - started:5.1f} s  {names}", flush=True)
    return rows


# --- reporting -------------------------------------------------------------

def fmt_time(seconds):
    for scale, unit in ((1, "s"), (1e-3, "ms"), (1e-6, "µs")):
        if seconds >= scale:
            return f"{seconds / scale:.3g} {unit}"
    return f"{seconds * 1e9:.3g} ns"


def fmt_bytes(count):
    for scale, unit in ((2**30, "GiB"), (2**20, "MiB"), (2**10, "KiB")):
        if count >= scale:
            return f"{count / scale:.3g} {unit}"
    return f"{count:.0f} B"


def fmt_count(count):
    for scale, unit in ((1e9, "G"), (1e6, "M"), (1e3, "k")):
        if count >= scale:
            return f"{count / scale:.3g} {unit}"
    return f"{count:.3g}"


def annotate(rows):
    """Adds the ratios to tessarin's per-unit figures, and flags results that
    disagree with the reference row of the same instance."""
    for workload in WORKLOADS:
        group = [r for r in rows if r["workload"] == workload]
        base = next((r for r in group if r["lib"] == "tessarin"), None)
        for row in group:
            for metric in ("per_unit", "peak_per_unit"):
                ok = base is not None and base[metric] > 0
                row[metric + "_vs_tessarin"] = row[metric] / base[metric] if ok else None
        for scaled in (False, True):
            same = [r for r in group if r["slow"] == scaled and r["check"] is not None]
            ref = next((r for r in same if r["lib"] == "tessarin"), same[0] if same else None)
            for row in same:
                row["check_ok"] = row["check"] == ref["check"]


def tables(rows):
    """(title, metric, header, lines, rows) per table: stdout, README, chart."""
    views = [(workload.title, "per_unit", name, False) for name, workload in WORKLOADS.items()]
    views += [(f"Memory added by the first run: {WORKLOADS[name].title.lower()}",
               "peak_per_unit", name, True) for name in MEMORY_OF]
    for title, metric, workload, memory in views:
        group = [r for r in rows if r["workload"] == workload and not (memory and r["floor"])]
        group.sort(key=lambda r: r[metric])
        if not group:
            continue
        full = next((r for r in group if not r["slow"]), group[0])
        unit = full["unit"]
        if memory:
            header = ["library", "peak added", f"peak/{unit}", f"retained/{unit}", "vs tessarin"]
        else:
            header = ["library", "median", f"per {unit}", f"{unit}s/s", "vs tessarin"]
        lines = []
        for r in group:
            name = r["label"] + (" *" if r["slow"] else "") + ("" if r.get("check_ok", True) else " ≠")
            ratio = r[metric + "_vs_tessarin"]
            ratio = f"{ratio:.2f}×" if ratio else "—"
            if memory:
                lines.append([name, fmt_bytes(r["peak_bytes"]), f"{r['peak_per_unit']:.1f} B",
                              f"{r['retained_per_unit']:.1f} B", ratio])
            else:
                lines.append([name, fmt_time(r["median"]), fmt_time(r["per_unit"]),
                              fmt_count(1 / r["per_unit"]), ratio])
        yield f"{title} — {full['instance']}", metric, header, lines, group


FOOTNOTE = ("* scaled-down instance (1/{div} of the edges; per-unit figures compare). "
            "≠ result summary differs from the reference row's on the same data (see notes).")


def print_tables(rows, div):
    for title, _, header, lines, _ in tables(rows):
        widths = [max(len(str(x)) for x in col) for col in zip(header, *lines)]
        print(f"\n{title}")
        for line in [header, *lines]:
            cells = [str(c).ljust(w) if i == 0 else str(c).rjust(w)
                     for i, (c, w) in enumerate(zip(line, widths))]
            print("  " + "  ".join(cells))
    print("\n" + FOOTNOTE.format(div=div))


def markdown(rows, meta):
    box = meta["machine"]
    out = [f"Run of {meta['date']} on {box['cpu']}, {box['cores']} cores, {box['memory']}, "
           f"Python {box['python']}, {meta['elapsed_s']:.0f} s in total, load average "
           "{:.1f} before and {:.1f} after; versions: ".format(*meta["load_average"])
           + ", ".join(f"{k} {v}" for k, v in sorted(meta["versions"].items())) + "."]
    for title, _, header, lines, _ in tables(rows):
        out += ["", f"**{title}**", "", "| " + " | ".join(header) + " |",
                "|" + "|".join(["---"] + ["---:"] * (len(header) - 1)) + "|"]
        out += ["| " + " | ".join(line) + " |" for line in lines]
    out += ["", FOOTNOTE.format(div=meta["config"]["slow_div"])]
    notes = {r["label"]: r["note"] for r in rows if r["note"]}
    out += ["", "Notes:", ""] + [f"- {label}: {note}" for label, note in notes.items()]
    return "\n".join(out)


def chart(rows, path):
    try:
        import matplotlib
    except ImportError:
        print("note: matplotlib is not installed; no chart")
        return
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.ticker import NullFormatter

    panels = list(tables(rows))
    height = (len(panels) + 1) // 2
    fig, axes = plt.subplots(height, 2, figsize=(15, 3 * height), squeeze=False)
    for ax in axes.flat[len(panels):]:
        ax.remove()
    for ax, (title, metric, _, _, group) in zip(axes.flat, panels):
        memory = metric == "peak_per_unit"
        values = [r[metric] * (1 if memory else 1e9) for r in group]
        colors = ["tab:red" if r["lib"] == "tessarin" else "0.7" if r["floor"] else "tab:blue"
                  for r in group]
        ax.barh([r["label"] + (" *" if r["slow"] else "") for r in group], values, color=colors)
        ax.invert_yaxis()
        ax.set_xscale("log")
        # Whole decades: a panel spanning less than one would be labelled
        # with overlapping minor ticks only.
        ax.set_xlim(10 ** math.floor(math.log10(min([v for v in values if v > 0] or [1]))),
                    10 ** math.ceil(math.log10(max(values) * 3)))
        ax.xaxis.set_minor_formatter(NullFormatter())
        for y, (value, row) in enumerate(zip(values, group)):
            ratio = row[metric + "_vs_tessarin"]
            if ratio:
                text = f"{ratio:.3g}×" if ratio < 1000 else f"{ratio:,.0f}×"
                ax.text(value * 1.05, y, text, va="center", fontsize=7)
        unit = group[0]["unit"]
        ax.set_xlabel(f"bytes per {unit}, peak" if memory else f"ns per {unit}, median")
        ax.set_title(title.split(" — ")[0], fontsize=10)
        ax.tick_params(axis="y", labelsize=8)
    fig.suptitle("tessarin and its peers; lower is better; red tessarin, grey floors, "
                 "* scaled-down instance")
    fig.tight_layout()
    fig.savefig(path, dpi=100)
    plt.close(fig)


def machine():
    cpu = next((line.split(":", 1)[1].strip() for line in open("/proc/cpuinfo")
                if line.startswith("model name")), platform.processor())
    mem_kib = next(int(line.split()[1]) for line in open("/proc/meminfo")
                   if line.startswith("MemTotal"))
    return {"cpu": cpu, "cores": os.cpu_count(), "memory": f"{mem_kib / 2**20:.0f} GiB",
            "python": platform.python_version(), "platform": platform.platform()}


def update_readme(text):
    readme = BENCH / "README.md"
    if not readme.exists():
        return
    body = readme.read_text()
    head, sep, rest = body.partition(README_BEGIN)
    _, sep2, tail = rest.partition(README_END)
    if sep and sep2:
        readme.write_text(f"{head}{README_BEGIN}\n{text}\n{README_END}{tail}")
        print(f"updated the results in {readme}")


# --- command line ----------------------------------------------------------

def pair(text):
    n, m = (int(x.replace("_", "")) for x in text.split(","))
    return n, m


def names(text):
    return set(text.split(","))


def parse(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--quick", action="store_true", help="small scale: a smoke run of under a minute")
    p.add_argument("--scale", type=pair, metavar="NODES,EDGES")
    p.add_argument("--complete", type=int, metavar="K", help="nodes of the complete graph")
    p.add_argument("--calls", type=int, help="cutoff-2 searches")
    p.add_argument("--seed", type=int, default=SEED)
    p.add_argument("--slow-div", type=int, default=SLOW_DIV,
                   help="slow peers run on 1/DIV of the edges")
    p.add_argument("--repeat", type=int, default=REPEAT,
                   help=f"timed runs after the warm-up ({MIN_RUNS} for runs over {LONG_RUN:g} s)")
    p.add_argument("--only", type=names, metavar="W,...",
                   help=f"workloads among {', '.join(WORKLOADS)} (memory comes with "
                        f"{' and '.join(MEMORY_OF)})")
    p.add_argument("--libs", type=names, metavar="L,...",
                   help="libraries (module names), 'floor' for the floors")
    p.add_argument("--out", type=Path, metavar="PREFIX",
                   help="writes PREFIX.json and PREFIX.png; default bench/results for a full "
                        "default-scale run, else bench/data/results-NODES-EDGES")
    p.add_argument("--report", type=Path, metavar="JSON",
                   help="only redo the tables, chart (and README, for bench/results.json) "
                        "from a results file")
    p.add_argument("--worker", nargs="+", metavar="WORKLOAD:KEY", help=argparse.SUPPRESS)
    args = p.parse_args(argv)
    if args.only and not args.only <= WORKLOADS.keys():
        p.error(f"unknown workloads: {', '.join(sorted(args.only - WORKLOADS.keys()))}")
    preset = QUICK if args.quick else DEFAULT
    for name, value in preset.items():
        if getattr(args, name) is None:
            setattr(args, name, value)
    return args


def report(rows, meta, prefix, canonical):
    annotate(rows)
    print_tables(rows, meta["config"]["slow_div"])
    prefix.parent.mkdir(parents=True, exist_ok=True)
    prefix.with_suffix(".json").write_text(json.dumps({**meta, "results": rows}, indent=1) + "\n")
    chart(rows, prefix.with_suffix(".png"))
    if canonical:
        update_readme(markdown(rows, meta))
    print(f"\nwrote {prefix}.json and .png; the run took {meta['elapsed_s']:.0f} s")


def main(argv=None):
    args = parse(argv)
    if args.worker:
        return worker(args)
    if args.report:
        meta = json.loads(args.report.read_text())
        rows = meta.pop("results")
        prefix = args.report.with_suffix("")
        return report(rows, meta, prefix, prefix.resolve() == BENCH / "results")

    started = time.perf_counter()
    load_before = os.getloadavg()[0]
    if load_before > 1:
        print(f"note: load average {load_before:.1f} before starting: "
              "other work on the machine makes every figure noisy")
    rows = run_all(args, plan(args))
    canonical = (not args.quick and args.only is None and args.libs is None
                 and all(getattr(args, k) == v for k, v in DEFAULT.items())
                 and (args.seed, args.slow_div, args.repeat) == (SEED, SLOW_DIV, REPEAT))
    meta = {
        "date": time.strftime("%Y-%m-%d"),
        "machine": machine(),
        "config": {"nodes": args.scale[0], "edges": args.scale[1], "seed": args.seed,
                   "complete": args.complete, "calls": args.calls, "slow_div": args.slow_div,
                   "repeat": args.repeat, "min_runs": MIN_RUNS, "long_run_s": LONG_RUN},
        "versions": {r["lib"]: r["version"] for r in rows if r["version"]},
        "elapsed_s": round(time.perf_counter() - started, 1),
        "load_average": [load_before, os.getloadavg()[0]],
    }
    prefix = args.out or (BENCH / "results" if canonical
                          else DATA_DIR / "results-{}-{}".format(*args.scale))
    report(rows, meta, prefix, canonical)


if __name__ == "__main__":
    main()
