"""Many breadth-first searches over one graph, on every core or on a Dask cluster.

A Graph runs on the thread that calls it, so one process searches on one core. To use more,
each worker process loads the graph once, from the same file, and keeps it for all its
tasks; the sources go out in chunks, and each search is reduced where it runs to a summary
of three numbers (nodes reached, sum of hops, eccentricity), so that only small summaries
cross between processes: never a graph, never a distance dict.

Run from anywhere, after `pip install .`:

    python examples/many_sources.py                      # data/metro.csv, every station, all cores
    python examples/many_sources.py edges.csv 1000000 --sources 1000 --workers 2
    python examples/many_sources.py follows.tsv 40 --delimiter tab --cutoff 2 --seed 7
    python examples/many_sources.py edges.csv 1000000 --dask            # a local Dask cluster
    python examples/many_sources.py /shared/edges.csv 1000000 --dask --scheduler tcp://host:8786

--dask needs `pip install '.[dask]'` (dask.distributed). On a cluster of several machines
every worker needs tessarin installed and the file at the same path; give each worker
process one thread (`dask worker SCHEDULER --nworkers N --nthreads 1`), since the threads
of one process take turns with the interpreter lock. When the file does not load, the
error ends the output, and with --dask the workers' own log lines about the failed load
come before it. --out FILE writes every summary as CSV; --help lists every option.
"""
from __future__ import annotations

import argparse
import concurrent.futures
import contextlib
import csv
import importlib
import logging
import math
import multiprocessing
import os
import pathlib
import random
import signal
import stat
import sys
import time
import uuid
from collections.abc import Callable, Iterator, Sequence
from concurrent.futures.process import BrokenProcessPool
from types import FrameType
from typing import Any, NamedTuple

import tessarin

# Functions that Dask ships by value must not capture the class itself (it pickles by
# name, and its name is not importable), so the worker-side code reaches it through
# `tessarin`, which pickles as a module.
Graph = tessarin._graph.Graph

METRO = pathlib.Path(__file__).with_name("data") / "metro.csv"
METRO_STATIONS = 24
DELIMITER_NAMES = {"comma": ",", "tab": "\t", "semicolon": ";", "space": " "}


class Summary(NamedTuple):
    """One search, reduced in the process that ran it."""

    source: int
    reached: int  # nodes within reach (within the cutoff, if any), the source included
    distance_sum: int  # the sum of their hop counts
    eccentricity: int  # the largest of them


class ChunkResult(NamedTuple):
    """What one task sends back: its summaries and where its time went."""

    worker: str
    load_seconds: float  # the worker's one load of the graph, repeated in each of its chunks
    search_seconds: float  # this chunk's searches and their reduction
    summaries: list[Summary]


def summarise(graph: Graph, source: int, cutoff: int | None) -> Summary:
    hops = graph.single_source_shortest_path_length(source, cutoff)
    return Summary(source, len(hops), sum(hops.values()), max(hops.values()))


class WorkerGraph:
    """The graph a worker process loads once. A failed load is kept and raised by each task,
    so that the caller sees the loader's own error instead of a dead worker."""

    def __init__(self, path: str, size: int, delimiter: str) -> None:
        self.graph: Graph | None = None
        self.error: Exception | None = None
        started = time.perf_counter()
        try:
            self.graph = tessarin._graph.Graph.from_csv(path, size, delimiter)
        except Exception as error:
            self.error = error
        self.load_seconds = time.perf_counter() - started

    def search(self, worker: str, sources: Sequence[int], cutoff: int | None) -> ChunkResult:
        if self.graph is None:
            assert self.error is not None
            raise self.error.with_traceback(None)
        started = time.perf_counter()
        summaries = [summarise(self.graph, source, cutoff) for source in sources]
        return ChunkResult(worker, self.load_seconds, time.perf_counter() - started, summaries)


# --- Every core of one machine: a process pool, one graph per worker process.

_worker_graph: WorkerGraph | None = None  # set once in each pool process by its initializer


def _load_in_pool_worker(path: str, size: int, delimiter: str) -> None:
    global _worker_graph
    # Ctrl-C reaches the whole process group: only the parent acts on it, and stops the pool.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    _worker_graph = WorkerGraph(path, size, delimiter)


def _search_in_pool_worker(sources: Sequence[int], cutoff: int | None) -> ChunkResult:
    assert _worker_graph is not None, "the pool's initializer did not run"
    return _worker_graph.search(f"process {os.getpid()}", sources, cutoff)


def run_in_processes(path: str, size: int, delimiter: str, chunks: Sequence[Sequence[int]],
                     cutoff: int | None, workers: int) -> list[ChunkResult]:
    """Search every chunk in a pool of `workers` processes, each holding its own graph."""
    # Spawned, not forked: a fresh interpreter per worker behaves the same on every Python
    # and platform, and forking a process that runs threads (a Dask client) is unsafe.
    context = multiprocessing.get_context("spawn")
    pool = concurrent.futures.ProcessPoolExecutor(
        workers, mp_context=context, initializer=_load_in_pool_worker,
        initargs=(path, size, delimiter))
    if sys.version_info < (3, 11, 5):
        _close_task_pipe_with_its_queue(pool)
    # Submitted one by one, not through map: when a chunk fails, map cancels the queued ones
    # from this thread, and before Python 3.12 the manager thread of a pool whose worker died
    # fails them at the same time, dies on one already cancelled and prints a traceback after
    # the run's error. Here only shutdown cancels them, in the manager thread itself.
    # A stop cut short by a second Ctrl-C would leave the workers, which ignore it, searching,
    # and the interpreter's exit waiting for their searches: after the first Ctrl-C, SIGINT is
    # ignored until the stop is over (it ends within seconds).
    with _interrupted_once():
        try:
            # Each submit starts a worker until all have started (a worker counts as idle only
            # once it has returned a result), and they inherit SIGINT ignored: a Ctrl-C before
            # their initializer has run reaches this process alone, not their start-up too.
            # Only those: the others take tens of seconds for a million chunks of one source,
            # and a Ctrl-C in the meantime must still stop the run.
            with _sigint_ignored():
                futures = [pool.submit(_search_in_pool_worker, chunk, cutoff) for chunk in chunks[:workers]]
            futures += [pool.submit(_search_in_pool_worker, chunk, cutoff) for chunk in chunks[workers:]]
            results = [future.result() for future in futures]
        except BaseException:
            # Ctrl-C, a failed load or a dead worker: the searches still running could take
            # minutes, and a plain shutdown would wait for them.
            with _sigint_ignored():
                _stop_at_once(pool)
            raise
    pool.shutdown()
    return results


def _close_task_pipe_with_its_queue(pool: concurrent.futures.ProcessPoolExecutor) -> None:
    """Before Python 3.11.5, a pool whose workers are gone can wait for ever on the feeder thread
    of its task queue, blocked in a write of a chunk larger than the pipe holds, and so can the
    interpreter's exit (CPython gh-94777). This process's read end of the task pipe is the last
    one once the workers are gone, and closing it fails that write; the workers hold their own,
    so closing it never keeps a task from them. It is closed in the pool's manager thread as
    that thread closes the queue, before the queue tells its feeder thread to end: the feeder
    thread closes that end too as it ends, and a close from another thread at the same moment
    can fail it, with a traceback, and leave it, and the run, waiting for ever."""
    queue = getattr(pool, "_call_queue", None)
    reader = getattr(queue, "_reader", None)
    if queue is None or reader is None:
        return
    close_queue = queue.close

    def close_reader_then_queue() -> None:
        with contextlib.suppress(Exception):
            reader.close()
        close_queue()

    queue.close = close_reader_then_queue


def _stop_at_once(pool: concurrent.futures.ProcessPoolExecutor) -> None:
    """Cancel what is queued and end the worker processes without waiting for their tasks."""
    terminate_workers = getattr(pool, "terminate_workers", None)  # Python 3.14 and later
    if terminate_workers is not None:
        terminate_workers()
        return
    # Earlier versions: the pool's own map of its processes, read before shutdown drops it.
    processes = list((getattr(pool, "_processes", None) or {}).values())
    # The manager thread, read before shutdown drops it, ends once it has seen the workers
    # go. Waited for while this frame still holds the pool: a manager that finds the pool
    # already collected no longer cancels the queued chunks as shutdown asked, and queues
    # them for the workers it has just lost.
    manager = getattr(pool, "_executor_manager_thread", None)
    pool.shutdown(wait=False, cancel_futures=True)
    for process in processes:
        with contextlib.suppress(Exception):
            process.terminate()
    for process in processes:
        with contextlib.suppress(Exception):
            process.join(5)
            if process.is_alive():
                process.kill()
                process.join(5)
    if manager is not None:
        with contextlib.suppress(Exception):
            manager.join(5)


# --- A Dask cluster: a worker plugin loads the graph once into every worker.

def _distributed() -> Any:
    """dask.distributed, imported on first use since it is an optional extra; typed as Any
    because not all of its functions are annotated."""
    return importlib.import_module("distributed")


def _graph_plugin(path: str, size: int, delimiter: str) -> Any:
    """A worker plugin whose setup loads the graph into each worker, now and on any worker
    that joins later, and whose teardown frees it."""
    # Dask takes only subclasses of its own plugin class. Without dask installed a checker
    # sees neither the module nor a class to derive from; with it, neither line needs the
    # ignore, hence "unused-ignore".
    from distributed.diagnostics.plugin import WorkerPlugin  # type: ignore[import-not-found, unused-ignore]

    class GraphOnWorker(WorkerPlugin):  # type: ignore[misc, unused-ignore]
        def __init__(self) -> None:
            self.loaded: WorkerGraph | None = None

        def setup(self, worker: Any) -> None:
            self.loaded = WorkerGraph(path, size, delimiter)
            if self.loaded.error is not None:
                raise self.loaded.error  # and register_plugin raises it in the client

        def teardown(self, worker: Any) -> None:
            self.loaded = None

    return GraphOnWorker()


def _search_on_dask_worker(sources: Sequence[int], cutoff: int | None, plugin_name: str) -> ChunkResult:
    worker = _distributed().get_worker()
    loaded: WorkerGraph | None = worker.plugins[plugin_name].loaded
    assert loaded is not None, "the worker plugin's setup did not run"
    return loaded.search(f"worker {worker.address}", sources, cutoff)


def run_on_dask(client: Any, path: str, size: int, delimiter: str,
                chunks: Sequence[Sequence[int]], cutoff: int | None) -> list[ChunkResult]:
    """Search every chunk on the cluster of a `distributed.Client`; every worker must be able
    to read `path`. The graphs are freed on the workers when this returns."""
    name = f"tessarin-graph-{uuid.uuid4().hex}"  # runs of other clients keep their own
    _ship_this_module_by_value()

    # A function of this call, not of the module: the plain pickle that Dask tries first
    # cannot take it, so Dask uses cloudpickle, which follows the registration above.
    def search_chunk(sources: Sequence[int], cutoff: int | None, plugin_name: str) -> ChunkResult:
        return _search_on_dask_worker(sources, cutoff, plugin_name)

    try:
        # Returns once every worker has loaded; raises the loader's error if one could not.
        client.register_plugin(_graph_plugin(path, size, delimiter), name=name)
        futures = client.map(search_chunk, chunks, cutoff=cutoff, plugin_name=name, pure=False)
        try:
            results: list[ChunkResult] = client.gather(futures)
        finally:
            client.cancel(futures)  # after a failure, the chunks still queued stop here
        return results
    finally:
        client.unregister_worker_plugin(name)


def _ship_this_module_by_value() -> None:
    """Run as a script, this module is __main__, and Dask ships its functions by value. When
    it is imported instead (a benchmark, a notebook), they would go by name, and a worker on
    another machine, where this file is not importable, could not load them: have cloudpickle
    ship the whole module by value then, which costs a few kilobytes a task and leaves nothing
    on the cluster (uploading the file instead would stay on every worker)."""
    if __name__ == "__main__" or sys.modules.get(__name__) is None:
        return
    try:
        cloudpickle = importlib.import_module("cloudpickle")  # a dependency of dask.distributed
    except ImportError:
        return
    cloudpickle.register_pickle_by_value(sys.modules[__name__])


@contextlib.contextmanager
def _sigint_ignored() -> Iterator[None]:
    """SIGINT ignored for a while: processes started meanwhile inherit that and leave Ctrl-C
    to this one, which stops them in order instead of each printing its tracebacks, and a
    stop under way runs to its end. (A Ctrl-C in the meantime is lost: the next one counts.)"""
    with _sigint_handled_by(signal.SIG_IGN):
        yield


@contextlib.contextmanager
def _interrupted_once() -> Iterator[None]:
    """Ctrl-C raises KeyboardInterrupt once while this lasts, and is ignored after that, so
    that the stop the first one begins runs to its end. The handler itself ignores SIGINT
    before it raises: were SIGINT ignored only as the stop begins, a Ctrl-C in between would
    raise again and skip the stop, and a launcher that passes the terminal's Ctrl-C on to
    this program sends its own a fraction of a millisecond after the terminal's. A handler
    the program set itself is left to it."""

    def interrupt_once(signum: int, frame: FrameType | None) -> None:
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        raise KeyboardInterrupt

    if signal.getsignal(signal.SIGINT) is not signal.default_int_handler:
        yield
        return
    with _sigint_handled_by(interrupt_once):
        yield


@contextlib.contextmanager
def _sigint_handled_by(handler: Callable[[int, FrameType | None], None] | int) -> Iterator[None]:
    """SIGINT handled by `handler` for a while, then by the handler it had. Only the main
    thread of the main interpreter can change the handler, and only one set from Python can
    be put back: elsewhere nothing changes."""
    previous = None
    if signal.getsignal(signal.SIGINT) is not None:
        with contextlib.suppress(ValueError):  # another thread, or another interpreter
            previous = signal.signal(signal.SIGINT, handler)
    try:
        yield
    finally:
        if previous is not None:
            signal.signal(signal.SIGINT, previous)


# --- The command line.

def pick_sources(size: int, count: int | None, seed: int) -> list[int]:
    """Every node in id order when `count` covers them all, else a seeded sample."""
    if count is None or count >= size:
        return list(range(size))
    return random.Random(seed).sample(range(size), count)


def split(sources: Sequence[int], chunk: int) -> list[Sequence[int]]:
    return [sources[i:i + chunk] for i in range(0, len(sources), chunk)]


def parse_arguments(argv: Sequence[str]) -> argparse.Namespace:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("path", nargs="?", default=str(METRO),
                        help="an edge-list file that every worker can read (default: data/metro.csv)")
    parser.add_argument("size", nargs="?", type=int,
                        help="the graph's node count; every id in the file is below it "
                             f"(needed for any file but data/metro.csv, which has {METRO_STATIONS})")
    parser.add_argument("--delimiter", default=",",
                        help="one character, or comma, tab, semicolon or space (default: comma)")
    parser.add_argument("--sources", type=int,
                        help="how many sources, sampled at random (default: every node, or 1000 "
                             "of graphs larger than that)")
    parser.add_argument("--seed", type=int, default=1, help="the sample's seed (default: 1)")
    parser.add_argument("--cutoff", type=int, help="the most hops a search follows (default: no bound)")
    parser.add_argument("--workers", type=int, default=len(os.sched_getaffinity(0)),
                        help="worker processes (default: one per core this process may use; "
                             "with --scheduler, the cluster's workers are used)")
    parser.add_argument("--chunk", type=int,
                        help="sources per task (default: an eighth of a worker's share)")
    parser.add_argument("--dask", action="store_true",
                        help="run on dask.distributed: a local cluster of --workers processes, "
                             "or the cluster of --scheduler")
    parser.add_argument("--scheduler", help="a running Dask scheduler's address, with --dask")
    parser.add_argument("--out", help="write every summary to this CSV file")
    arguments = parser.parse_args(argv)
    if arguments.size is None:
        # A size that does not fit the file gives an error, or one that is too large a graph
        # of isolated nodes and summaries that look right: only the bundled file has a default.
        if pathlib.Path(arguments.path).resolve() != METRO.resolve():
            parser.error("give the node count after the path")
        arguments.size = METRO_STATIONS
    arguments.delimiter = DELIMITER_NAMES.get(arguments.delimiter, arguments.delimiter)
    if arguments.sources is None and arguments.size > 1000:
        arguments.sources = 1000
    if len(arguments.delimiter) != 1 or not arguments.delimiter.isascii():
        parser.error(f"--delimiter {arguments.delimiter!r} is not one ASCII character")
    counts = [arguments.size, arguments.workers, arguments.sources, arguments.chunk]
    if any(count is not None and count < 1 for count in counts):
        parser.error("the size, --sources, --workers and --chunk must be at least 1")
    if arguments.cutoff is not None and arguments.cutoff < 0:
        parser.error("--cutoff must be at least 0")
    if arguments.scheduler and not arguments.dask:
        parser.error("--scheduler needs --dask")
    # Each worker opens the path for itself: a pipe or a terminal would give the first
    # worker the edges and every other one an empty graph (or a wait without end).
    # A missing file is left to the loader, which names it.
    with contextlib.suppress(OSError):
        if not arguments.scheduler and not stat.S_ISREG(os.stat(arguments.path).st_mode):
            parser.error(f"{arguments.path} is not a regular file, which every worker can read "
                         "from the start; save the stream to a file first")
    return arguments


def chunked(arguments: argparse.Namespace, sources: Sequence[int], workers: int) -> list[Sequence[int]]:
    """The sources in chunks of --chunk, or by default eight chunks for each worker."""
    chunk = arguments.chunk or max(1, math.ceil(len(sources) / (max(1, workers) * 8)))
    return split(sources, chunk)


def run(arguments: argparse.Namespace, sources: Sequence[int]) -> list[ChunkResult]:
    path, size, delimiter, cutoff = arguments.path, arguments.size, arguments.delimiter, arguments.cutoff
    if not arguments.dask:
        return run_in_processes(path, size, delimiter, chunked(arguments, sources, arguments.workers),
                                cutoff, arguments.workers)
    try:
        distributed = _distributed()
    except ImportError:
        sys.exit("--dask needs dask.distributed: python -m pip install 'dask[distributed]'")
    logging.getLogger("asyncio").addFilter(_drop_cancelled_waits)
    if arguments.scheduler:
        with distributed.Client(arguments.scheduler) as client:
            workers = len(client.scheduler_info()["workers"])
            return run_on_dask(client, path, size, delimiter,
                               chunked(arguments, sources, workers), cutoff)
    with _sigint_ignored():
        cluster = distributed.LocalCluster(n_workers=arguments.workers, threads_per_worker=1,
                                           processes=True, dashboard_address=None)
    with cluster, distributed.Client(cluster) as client:
        return run_on_dask(client, path, size, delimiter,
                           chunked(arguments, sources, arguments.workers), cutoff)


def _drop_cancelled_waits(record: logging.LogRecord) -> bool:
    """After Ctrl-C, the client's event loop logs a traceback for each of its waits on a
    cancelled task: dozens of lines that say nothing the user can act on."""
    return "exception=AllExit()" not in record.getMessage()


def report(arguments: argparse.Namespace, results: list[ChunkResult], seconds: float) -> None:
    summaries = [summary for result in results for summary in result.summaries]
    where = "a Dask cluster" if arguments.dask else f"{arguments.workers} worker processes"
    bound = "no cutoff" if arguments.cutoff is None else f"cutoff {arguments.cutoff}"
    print(f"{pathlib.Path(arguments.path).name}: {arguments.size} nodes; {len(summaries)} sources "
          f"in {len(results)} chunks on {where} ({bound}): {seconds:.3f} s")
    workers: dict[str, list[ChunkResult]] = {}
    for result in results:
        workers.setdefault(result.worker, []).append(result)
    for worker, own in sorted(workers.items()):
        searched = sum(len(result.summaries) for result in own)
        print(f"  {worker}: loaded the graph in {own[0].load_seconds * 1e3:.1f} ms, "
              f"searched {searched} sources in {sum(r.search_seconds for r in own) * 1e3:.1f} ms")

    # Closeness within reach (the inverse of the mean hop count to the nodes a source reaches)
    # scaled by the share of the graph reached, so that a source reaching one neighbour and
    # nothing else does not come first.
    others: int = arguments.size - 1

    def closeness(s: Summary) -> float:
        return (s.reached - 1) / others * (s.reached - 1) / s.distance_sum

    central = sorted((s for s in summaries if s.distance_sum), reverse=True,
                     key=lambda s: (closeness(s), -s.source))
    if central:
        print("most central sources (nodes reached, mean hops to them, eccentricity):")
    for s in central[:3]:
        print(f"  node {s.source}: {s.reached} reached, {s.distance_sum / (s.reached - 1):.2f} hops "
              f"on average, eccentricity {s.eccentricity}")
    widest = max(summaries, key=lambda s: (s.eccentricity, -s.source))
    print(f"largest eccentricity: {widest.eccentricity}, from node {widest.source}")


def main(argv: Sequence[str]) -> None:
    arguments = parse_arguments(argv)
    try:
        search_and_report(arguments)
    except KeyboardInterrupt:  # the workers are stopped already; a traceback would say nothing
        print("interrupted", file=sys.stderr)
        sys.exit(130)


def search_and_report(arguments: argparse.Namespace) -> None:
    sources = pick_sources(arguments.size, arguments.sources, arguments.seed)
    started = time.perf_counter()
    try:
        results = run(arguments, sources)
    except ValueError as error:  # the file could not be loaded: every worker raises why
        sys.exit(f"{arguments.path}: {error}")
    except BrokenProcessPool:  # most likely the system ended a worker that ran out of memory
        sys.exit("a worker process died, most likely out of memory: each worker holds one graph "
                 "of its own, so give fewer --workers or use a machine with more memory")
    report(arguments, results, time.perf_counter() - started)
    if arguments.out:
        with open(arguments.out, "w", newline="") as out:
            writer = csv.writer(out)
            writer.writerow(Summary._fields)
            writer.writerows(summary for result in results for summary in result.summaries)


if __name__ == "__main__":
    main(sys.argv[1:])
