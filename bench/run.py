#!/usr/bin/env python3
"""Side-by-side benchmark of tessarin against other Python graph libraries.

    python bench/run.py                 # default scale; rewrites bench/results.*
    python bench/run.py --quick         # small scale, a smoke run of about a minute
    python bench/run.py --only bfs,cutoff --libs tessarin,igraph,floor

Every figure comes from a worker process (`run.py ... --worker WORKLOAD:KEY
...`) that imports the one library it measures: anything that starts a thread
in a process (pandas, numpy's BLAS, an OpenMP runtime) measurably slows some
native loaders down, so no process measures two libraries. A loading row gets
a process for each timed run, as a program loads its file once. The driver
only generates data, spawns workers and reports. Peers that are not installed
are skipped with a note.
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
from dataclasses import replace
from pathlib import Path

BENCH = Path(__file__).resolve().parent
sys.path.insert(0, str(BENCH))

from data import DATA_DIR, Dataset  # noqa: E402
from peers import ALL_CORES, IMPLS, MEMORY_OF, WORKLOADS, find, instance, units  # noqa: E402

DEFAULT = {"scale": (1_000_000, 10_000_000), "complete": 3000, "calls": 20_000, "repeat": 5}
# Fewer runs: the rows timed in a process per run spawn one per run.
QUICK = {"scale": (20_000, 200_000), "complete": 600, "calls": 2_000, "repeat": 3}
SEED = 1
SLOW_DIV = 20  # slow peers get 1/SLOW_DIV of the edges
REPEAT = DEFAULT["repeat"]
# Rows whose runs take longer than this are run only MIN_RUNS times, which
# keeps the default scale within minutes; a median of three still discards
# one outlier.
LONG_RUN = 1.0
MIN_RUNS = 3
# Workloads that search a prebuilt graph: one worker per library runs them
# all, so that building its graph, the slow part, happens once.
SHARED = ("bfs", "cutoff", "adjlist")
# Rows where other processes took more than this share of a core while they
# ran are flagged: the rows that use both cores lose the most to them.
BUSY = 0.25
README_BEGIN = "<!-- results:begin -->"
README_END = "<!-- results:end -->"


# --- worker side -----------------------------------------------------------

CLK_TCK = os.sysconf("SC_CLK_TCK")


def _machine_busy():
    """CPU seconds the whole machine has spent busy, stolen time included."""
    with open("/proc/stat") as stat:
        user, nice, system, _, _, irq, softirq, steal = map(int, stat.readline().split()[1:9])
    return (user + nice + system + irq + softirq + steal) / CLK_TCK


def _own_cpu():
    usage = resource.getrusage(resource.RUSAGE_SELF)  # every thread, ended ones too
    return usage.ru_utime + usage.ru_stime


def timed(run, state):
    """(seconds, result, CPU seconds of this process, CPU seconds others
    took meanwhile): the last two tell a row that used both cores, and one
    that shared the machine."""
    # The GC stays on, as in a user's program, but whatever exists before the
    # call (inputs prepared by the harness) is frozen: each library pays for
    # collecting the objects it creates, not for traversing the harness's.
    gc.collect()
    gc.freeze()
    try:
        busy, own = _machine_busy(), _own_cpu()
        start = time.perf_counter()
        result = run(state)
        elapsed = time.perf_counter() - start
        cpu = _own_cpu() - own
        return elapsed, result, cpu, max(0.0, _machine_busy() - busy - cpu)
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
    resetting the peak (else setup's own peak would hide the run's), and
    whether the reset happened."""
    gc.collect()
    try:
        ctypes.CDLL("libc.so.6").malloc_trim(0)
    except (OSError, AttributeError):
        pass  # not glibc: the figures only get noisier
    try:
        with open("/proc/self/clear_refs", "w") as clear:
            clear.write("5")  # resets VmHWM to the current RSS
        reset = True
    except OSError:
        reset = False  # the peak read back is then at least setup's own: an upper bound
    return _status_kib("VmRSS"), reset


def measure(impl, ds, warm, repeat, once=False, check=True):
    """The row's runs in this process; `once`: only the first full one, for
    the rows that get a process per run."""
    # The warm-up runs the same code on the smaller instance `warm`: imports,
    # lazy initialisation and the page cache are then warm, at a fraction of
    # the cost of a full run, which matters when one run takes ten seconds.
    warmup = timed(impl.run, impl.setup(warm))[0]
    state = impl.setup(ds)
    # The first full run is also the one that shows the memory a user's
    # load adds: in a fresh process, nothing of this size has run before.
    before, peak_reset = _settle()
    first, result, cpu, others = timed(impl.run, state)
    # VmHWM, not ru_maxrss: that also keeps the peak of the process this one was started
    # from, up to the exec, which can be far larger (this script's own).
    peak = _status_kib("VmHWM") - before
    retained = _status_kib("VmRSS") - before
    check = impl.check(result, state) if check else None
    del result
    runs = [(first, cpu, others)]
    while not once and len(runs) < (repeat if first < LONG_RUN else MIN_RUNS):
        elapsed, result, cpu, others = timed(impl.run, state)
        del result  # freed outside the timed region
        runs.append((elapsed, cpu, others))
    times, cpus, busy = (list(x) for x in zip(*runs))
    return {"warmup": warmup, "times": times, "median": statistics.median(times), "cpu": cpus,
            "others": busy, "check": check, "peak_bytes": peak * 1024,
            "retained_bytes": retained * 1024, "peak_reset": peak_reset}


def measure_steps(impl, ds):
    """One pass over a sequence of timed calls on the state `setup` made,
    which is its own warm-up."""
    state = impl.setup(ds)
    steps = []
    for read, when, run in impl.steps:
        elapsed, result, cpu, others = timed(run, state)
        del result
        steps.append({"read": read, "when": when, "time": elapsed, "cpu": cpu, "others": others})
    return {"steps": steps, "times": [max(step["time"] for step in steps)]}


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
    outs = []
    for impl in impls:
        ds = instance(impl, dataset(args))
        if impl.steps:
            out = measure_steps(impl, ds)
        else:
            out = measure(impl, ds, ds.scaled(args.slow_div), args.repeat, args.once,
                          not args.no_check)
        outs.append({**out, "version": version(lib)})
    print(json.dumps(outs))


# --- driver side -----------------------------------------------------------

def dataset(args) -> Dataset:
    return Dataset(*args.scale, args.seed, args.complete, args.calls)


def available(lib):
    return lib == "python" or importlib.util.find_spec(lib) is not None


def spawn(args, job, ds, once=False, check=True):
    cmd = [sys.executable, str(Path(__file__).resolve()),
           "--scale", f"{ds.n},{ds.m}", "--seed", str(ds.seed), "--complete", str(ds.complete),
           "--calls", str(ds.calls), "--repeat", str(args.repeat),
           "--slow-div", str(args.slow_div),
           *(["--once"] if once else []), *([] if check else ["--no-check"]),
           "--worker", *(f"{impl.workload}:{impl.key}" for impl in job)]
    # Some libraries read their thread count once, when they are imported.
    env = {**os.environ, **dict(pair for impl in job for pair in impl.env)}
    proc = subprocess.run(cmd, capture_output=True, text=True, env=env)
    if proc.returncode:
        last = (proc.stderr.strip().splitlines() or ["no output"])[-1]
        print(f"  ! {', '.join(i.label for i in job)}: worker failed ({last})", flush=True)
        return []
    return json.loads(proc.stdout.strip().splitlines()[-1])


def spawn_fresh(args, impl, ds):
    """The row's runs, each in a process of its own, merged as one worker's."""
    outs = []
    while not outs or len(outs) < (args.repeat if outs[0]["times"][0] < LONG_RUN else MIN_RUNS):
        # The result summary is the same in every process, and can cost
        # more than the run (a list per node): computed once.
        got = spawn(args, [impl], ds, once=True, check=not outs)
        if not got:
            return []
        outs += got
    if impl.steps:
        return [{"times": [o["steps"][i]["time"] for o in outs],
                 "cpu": [o["steps"][i]["cpu"] for o in outs],
                 "others": [o["steps"][i]["others"] for o in outs],
                 "median": statistics.median(o["steps"][i]["time"] for o in outs),
                 "check": None, "peak_bytes": 0, "retained_bytes": 0, "warmup": None,
                 "version": outs[0]["version"], "processes": len(outs)}
                for i in range(len(impl.steps))]
    times = [o["times"][0] for o in outs]
    return [{**outs[0], "times": times, "median": statistics.median(times),
             "cpu": [o["cpu"][0] for o in outs], "others": [o["others"][0] for o in outs],
             # Each process measured its own run's memory.
             "peak_bytes": statistics.median(o["peak_bytes"] for o in outs),
             "retained_bytes": statistics.median(o["retained_bytes"] for o in outs),
             "processes": len(outs)}]


def step_impls(impl):
    """One row per timed step of a sequence."""
    return [replace(impl, key=f"{impl.key}:{read}:{when}", label=f"tessarin {read}, {when} read",
                    kind=read, steps=()) for read, when, _ in impl.steps]


def describe(impl, ds):
    if impl.workload == "complete":
        return f"{ds.complete:,} nodes, {units(impl, ds):,} edges"
    inst = instance(impl, ds)
    text = f"{inst.n:,} nodes, {inst.m:,} edges"
    return text + (f", {ds.calls:,} sources" if impl.workload == "cutoff" else "")


def row_of(impl, ds, out):
    count = units(impl, ds)
    inst = instance(impl, ds)
    times, cpu, others = out["times"], out.get("cpu"), out.get("others")
    return {
        "workload": impl.workload, "key": impl.key, "label": impl.label, "lib": impl.lib,
        "floor": impl.floor, "slow": impl.slow, "note": impl.note, "n": inst.n, "m": inst.m,
        "instance": describe(impl, ds), "unit": WORKLOADS[impl.workload].unit, "units": count,
        "parse_only": impl.parse_only, "parallel": impl.parallel, "kind": impl.kind,
        "file_bytes": inst.csv.stat().st_size if inst.csv.exists() else None,
        **out,
        "per_unit": out["median"] / count,
        "peak_per_unit": out["peak_bytes"] / count,
        "retained_per_unit": out["retained_bytes"] / count,
        # CPU time over wall time: about 2 for a row that kept both cores busy.
        "cores": sum(cpu) / sum(times) if cpu else None,
        # The share of a core that other processes took while the row ran.
        "others_cores": sum(others) / sum(times) if others else None,
        "busy": bool(others) and sum(others) > BUSY * sum(times) + _tick_slack(len(times)),
    }


def _tick_slack(runs):
    # /proc/stat counts whole clock ticks per core, so that a run's "others"
    # can be off by about a tick per core at either end even on an idle
    # machine: short rows are flagged only past that.
    return 2 * (os.cpu_count() or 1) * runs / CLK_TCK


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
    # Each row's instance, and the smaller one its worker warms up on.
    sets = {}
    for job in jobs:
        own = instance(job[0], slow if job[0].slow else full)
        sets.update(dict.fromkeys([own, own.scaled(args.slow_div)]))
    for ds in sets:
        start = time.perf_counter()
        if ds.ensure():
            print(f"generated {ds.csv.name} and its copies in {time.perf_counter() - start:.1f} s")
    rows = []
    for job in jobs:
        ds = slow if job[0].slow else full
        started = time.perf_counter()
        if WORKLOADS[job[0].workload].fresh:
            outs = spawn_fresh(args, job[0], ds)
            job = step_impls(job[0]) if job[0].steps else job
        else:
            outs = spawn(args, job, ds)
        rows += [row_of(impl, ds, out) for impl, out in zip(job, outs)]
        if outs:
            names = ", ".join(f"{i.workload}: {i.label}" for i in job)
            print(f"  {time.perf_counter() - started:5.1f} s  {names}", flush=True)
            for row in rows[-len(outs):]:
                if row["busy"]:
                    print(f"  ! other processes took {row['others_cores']:.2f} of a core "
                          f"during {row['label']}: its figure is unreliable", flush=True)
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


def fmt_range(times):
    """min-max of a row's runs, in the unit of the smaller."""
    low, high = min(times), max(times)
    text = fmt_time(low)
    number, unit = text.split(" ")
    high *= float(number) / low
    return f"{number}–{high:{'.3g' if high < 1000 else ',.0f'}} {unit}"


def marks(*rows):
    """The footnote marks of one row, or of rows shown on one line."""
    rows = [r for r in rows if r]
    return ((" *" if any(r["slow"] for r in rows) else "")
            + ("" if all(r.get("check_ok", True) for r in rows) else " ≠")
            + (" !" if any(r.get("busy") for r in rows) else ""))


def tables(rows):
    """(title, metric, header, lines, rows) per table: stdout, README, chart;
    rows is None for a table that is no bar chart."""
    views = [(workload.title, "per_unit", name, workload.table)
             for name, workload in WORKLOADS.items()]
    views += [(f"Memory added by the first run: {WORKLOADS[name].title.lower()}",
               "peak_per_unit", name, "memory") for name in MEMORY_OF]
    for title, metric, workload, kind in views:
        group = [r for r in rows if r["workload"] == workload
                 and not (kind == "memory" and r["floor"])]
        if not group:
            continue
        full = next((r for r in group if not r["slow"]), group[0])
        title = f"{title} — {full['instance']}"
        if kind == "pairs":
            yield pairs_table(title, group)
            continue
        if kind == "steps":
            yield steps_table(title, group)
            continue
        group.sort(key=lambda r: r[metric])
        unit = full["unit"]
        if kind == "memory":
            header = ["library", "peak added", f"peak/{unit}", f"retained/{unit}", "vs tessarin"]
        else:
            header = ["library", "median", "range", f"per {unit}", f"{unit}s/s", "cores",
                      "vs tessarin"]
        lines = []
        for r in group:
            # Other processes' work slows a run; it does not change its memory.
            name = r["label"] + (marks(r).replace(" !", "") if kind == "memory" else marks(r))
            ratio = r[metric + "_vs_tessarin"]
            ratio = f"{ratio:.2f}×" if ratio else "—"
            if kind == "memory":
                lines.append([name, fmt_bytes(r["peak_bytes"]), f"{r['peak_per_unit']:.1f} B",
                              f"{r['retained_per_unit']:.1f} B", ratio])
            else:
                cores = f"{r['cores']:.1f}" if r.get("cores") is not None else "—"
                lines.append([name, fmt_time(r["median"]), fmt_range(r["times"]),
                              fmt_time(r["per_unit"]), fmt_count(1 / r["per_unit"]), cores,
                              ratio])
        yield title, metric, header, lines, group


def pairs_table(title, group):
    """Each input kind: tessarin's figure beside its floor's, per unit."""
    unit = group[0]["unit"]
    header = ["input", f"add_edges per {unit}", f"floor per {unit}", "add_edges − floor",
              "add_edges median", "range"]
    lines = []
    for kind in dict.fromkeys(r["kind"] for r in group):
        lib = next((r for r in group if r["kind"] == kind and not r["floor"]), None)
        floor = next((r for r in group if r["kind"] == kind and r["floor"]), None)
        cells = [kind + marks(lib, floor)]
        cells += [fmt_time(r["per_unit"]) if r else "—" for r in (lib, floor)]
        cells.append(fmt_time(lib["per_unit"] - floor["per_unit"]) if lib and floor else "—")
        cells += [fmt_time(lib["median"]), fmt_range(lib["times"])] if lib else ["—", "—"]
        lines.append(cells)
    return title, "per_unit", header, lines, None


def steps_table(title, group):
    """Each call's first and second run, side by side."""
    unit = group[0]["unit"]
    header = ["call", "first read", "range", "second read", "range", f"first per {unit}",
              f"second per {unit}", "first ÷ second"]
    lines = []
    for call in dict.fromkeys(r["kind"] for r in group):
        first, second = (next((r for r in group if r["kind"] == call and r["key"].endswith(when)),
                              None) for when in (":first", ":second"))
        if not (first and second):
            continue
        lines.append([call + marks(first, second),
                      fmt_time(first["median"]), fmt_range(first["times"]),
                      fmt_time(second["median"]), fmt_range(second["times"]),
                      fmt_time(first["per_unit"]), fmt_time(second["per_unit"]),
                      f"{first['median'] / second['median']:.2f}×"])
    return title, "per_unit", header, lines, None


def load_summary(rows):
    """Markdown: from_csv beside the fastest parse-only peers, one thread and
    all cores, on each file; empty for results that do not say which is
    which."""
    out = []
    for workload in ("load_csv", "load_csv_sparse"):
        group = [r for r in rows if r["workload"] == workload and not r["slow"]]
        ours = next((r for r in group if r["lib"] == "tessarin"), None)
        if ours is None or not any("parse_only" in r for r in group):
            continue
        floor = next((r for r in group if r["floor"]), None)
        cells = [f"{ours['instance']}, {ours['file_bytes'] / 1e6:.0f} MB"
                 if ours.get("file_bytes") else ours["instance"],
                 f"{fmt_time(ours['median'])} ({fmt_range(ours['times'])})"]
        for parallel in (False, True):
            peers = [r for r in group if r.get("parse_only") and r.get("parallel") == parallel]
            best = min(peers, key=lambda r: r["median"], default=None)
            cells.append("—" if best is None else
                         f"{best['label'].split(' (')[0]}: {fmt_time(best['median'])} "
                         f"({fmt_range(best['times'])}), {best['median'] / ours['median']:.2f}×"
                         + marks(best))
        cells.append(fmt_time(floor["median"]) if floor else "—")
        out.append("| " + " | ".join(cells) + " |")
    if not out:
        return []
    return ["**Loading a CSV: tessarin beside the fastest parser** (parse only: a two-column "
            "table, no graph; × is the peer's time over tessarin's)", "",
            "| file | tessarin Graph.from_csv | fastest parser, one thread | "
            f"fastest parser, {ALL_CORES} | floor: read the bytes |",
            "|---|---:|---:|---:|---:|", *out]


FOOTNOTE = ("* scaled-down instance (1/{div} of the edges; per-unit figures compare). "
            "≠ result summary differs from the reference row's on the same data (see notes). "
            "! other processes took over a quarter of a core while it ran: unreliable. "
            "range: fastest and slowest run. cores: CPU time over wall time.")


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
    summary = load_summary(rows)
    if summary:
        out += [""] + summary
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

    panels = [table for table in tables(rows) if table[4] is not None]
    if not panels:
        return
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
    p.add_argument("--quick", action="store_true", help="small scale: a smoke run of about a minute")
    p.add_argument("--scale", type=pair, metavar="NODES,EDGES")
    p.add_argument("--complete", type=int, metavar="K", help="nodes of the complete graph")
    p.add_argument("--calls", type=int, help="cutoff-2 searches")
    p.add_argument("--seed", type=int, default=SEED)
    p.add_argument("--slow-div", type=int, default=SLOW_DIV,
                   help="slow peers run on 1/DIV of the edges")
    p.add_argument("--repeat", type=int,
                   help=f"timed runs after the warm-up ({MIN_RUNS} for runs over {LONG_RUN:g} s; "
                        f"default {DEFAULT['repeat']}, {QUICK['repeat']} with --quick)")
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
    p.add_argument("--once", action="store_true", help=argparse.SUPPRESS)
    p.add_argument("--no-check", action="store_true", help=argparse.SUPPRESS)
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
