"""examples/many_sources.py: searches spread over worker processes and over a two-worker Dask
cluster, each summary checked against a plain breadth-first search of the edge list here; and
how it stops: Ctrl-C, a worker that dies, arguments it cannot honour."""
import contextlib
import csv
import importlib.util
import json
import os
import pathlib
import random
import select
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from support import reference_distances

EXAMPLES = pathlib.Path(__file__).resolve().parents[1] / "examples"
EXAMPLE = EXAMPLES / "many_sources.py"

HAS_DASK = importlib.util.find_spec("distributed") is not None
NEEDS_DASK = pytest.mark.skipif(
    not HAS_DASK, reason="dask.distributed is not installed (python -m pip install '.[dask]')")
LOCAL_BACKENDS = ["processes", pytest.param("dask", marks=NEEDS_DASK)]
# "scheduler": a cluster running apart, reached by its address, as one on other machines would be.
BACKENDS = LOCAL_BACKENDS + [pytest.param("scheduler", marks=NEEDS_DASK)]

SIZE = 150


@pytest.fixture(scope="module")
def edge_list(tmp_path_factory):
    """A tab-separated random graph whose sources reach anything from themselves alone to most
    nodes, with the adjacency a plain reading of the file gives."""
    rng = random.Random(20)
    edges = [(rng.randrange(SIZE - 10), rng.randrange(SIZE - 10)) for _ in range(230)]
    path = tmp_path_factory.mktemp("many") / "edges.tsv"
    path.write_text("".join(f"{u}\t{v}\n" for u, v in edges))
    adjacency = [[] for _ in range(SIZE)]
    for line in path.read_text().splitlines():
        u, v = map(int, line.split("\t"))
        adjacency[u].append(v)
    return path, adjacency


def expected_summary(adjacency, source, cutoff):
    hops = reference_distances(adjacency, source, cutoff)
    return [source, len(hops), sum(hops.values()), max(hops.values())]


CLUSTER = """
import sys
from distributed import LocalCluster
with LocalCluster(n_workers=2, processes=True, threads_per_worker=1, dashboard_address=None) as cluster:
    print(cluster.scheduler_address, flush=True)
    sys.stdin.read()
"""


@pytest.fixture(scope="module")
def scheduler(tmp_path_factory):
    """The address of a two-worker cluster in a process group of its own, started in an empty
    directory: its workers cannot import the example, as on another machine."""
    where = tmp_path_factory.mktemp("cluster")
    with open(where / "log", "w") as log:
        child = subprocess.Popen([sys.executable, "-c", CLUSTER], cwd=where, stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, stderr=log, text=True, start_new_session=True)
    try:
        if not select.select([child.stdout], [], [], 120)[0]:
            pytest.fail("the cluster did not start within 120 s")
        address = child.stdout.readline().strip()
        if not address:
            pytest.fail(f"the cluster did not start:\n{(where / 'log').read_text()}")
        yield address
    finally:
        os.killpg(child.pid, signal.SIGKILL)
        child.wait()


def run_bounded(args, timeout=180, stdin=None):
    """Run a child in a process group of its own, so that a hang fails the test and leaves no
    pool or cluster process behind."""
    child = subprocess.Popen(args, stdin=None if stdin is None else subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             start_new_session=True)
    try:
        out, err = child.communicate(stdin, timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(child.pid, signal.SIGKILL)
        out, err = child.communicate()
        pytest.fail(f"no answer within {timeout} s\n{out}\n{err}")
    finally:
        try:
            os.killpg(child.pid, signal.SIGKILL)  # any worker that outlived its parent
        except ProcessLookupError:
            pass
    return child.returncode, out, err


@pytest.mark.parametrize("cutoff", [None, 2])
@pytest.mark.parametrize("backend", BACKENDS)
def test_command_line_writes_every_summary(edge_list, tmp_path, request, backend, cutoff):
    path, adjacency = edge_list
    out = tmp_path / "summaries.csv"
    args = [sys.executable, str(EXAMPLE), str(path), str(SIZE), "--delimiter", "tab",
            "--sources", "40", "--seed", "3", "--workers", "2", "--out", str(out)]
    args += [] if cutoff is None else ["--cutoff", str(cutoff)]
    if backend == "dask":
        args += ["--dask"]
    elif backend == "scheduler":
        # The cluster's two workers set the chunks, not --workers.
        args += ["--dask", "--scheduler", request.getfixturevalue("scheduler"), "--workers", "5"]
    status, stdout, stderr = run_bounded(args)
    assert status == 0, stderr
    assert "40 sources in 14 chunks" in stdout  # chunks of 3: eight for each of two workers

    with open(out, newline="") as f:
        rows = list(csv.reader(f))
    assert rows[0] == ["source", "reached", "distance_sum", "eccentricity"]
    summaries = [list(map(int, row)) for row in rows[1:]]
    sources = [summary[0] for summary in summaries]
    assert len(set(sources)) == 40 and all(0 <= s < SIZE for s in sources)
    assert summaries == [expected_summary(adjacency, s, cutoff) for s in sources]


RUN_DIRECTLY = """
import json, sys
sys.path.insert(0, sys.argv[1])
import many_sources

path, size, backend, address = sys.argv[2], int(sys.argv[3]), sys.argv[4], sys.argv[5]
chunks = [list(range(i, min(i + 4, size))) for i in range(0, size, 4)]
if backend == "processes":
    results = many_sources.run_in_processes(path, size, "\\t", chunks, None, workers=2)
else:
    from distributed import Client, LocalCluster
    with (Client(address) if address else
          Client(LocalCluster(n_workers=2, processes=True, threads_per_worker=1,
                              dashboard_address=None))) as client:
        results = many_sources.run_on_dask(client, path, size, "\\t", chunks, None)
        # The run frees the graphs it loaded: nothing is left on the workers.
        left = client.run(lambda dask_worker: [n for n in dask_worker.plugins if n.startswith("tessarin")])
        assert not any(left.values()), left
        if not address:
            client.cluster.close()
print(json.dumps([r._asdict() for r in results]))
"""


@pytest.mark.parametrize("backend", BACKENDS)
def test_each_worker_loads_once_and_keeps_the_graph(edge_list, request, backend):
    path, adjacency = edge_list
    # With "scheduler", the example is imported here and not importable on the workers.
    address = request.getfixturevalue("scheduler") if backend == "scheduler" else ""
    status, stdout, stderr = run_bounded([sys.executable, "-c", textwrap.dedent(RUN_DIRECTLY),
                                          str(EXAMPLES), str(path), str(SIZE), backend, address])
    assert status == 0, stderr
    results = json.loads(stdout)

    assert [s for r in results for s in r["summaries"]] == [
        expected_summary(adjacency, s, None) for s in range(SIZE)]
    loads = {}
    for r in results:
        loads.setdefault(r["worker"], set()).add(r["load_seconds"])
    # One load per worker: every chunk a worker ran reports that worker's one load time.
    assert 1 <= len(loads) <= 2 and len(results) > 2 * len(loads)
    assert all(len(times) == 1 for times in loads.values()), loads


@pytest.mark.parametrize("backend", LOCAL_BACKENDS)
def test_a_file_that_does_not_load_stops_the_run_with_its_error(backend):
    bad = EXAMPLES / "data" / "bad_edges.csv"
    args = [sys.executable, str(EXAMPLE), str(bad), "20", "--workers", "2"]
    status, stdout, stderr = run_bounded(args + (["--dask"] if backend == "dask" else []))
    assert status == 1
    assert stderr.endswith(
        f"{bad}: CSV deserialize error: record 6 (line: 7, byte: 24): field 1: invalid digit found in string\n")
    assert stdout == ""


# A run called where SIGINT's handler cannot be changed, in a thread or in a second interpreter
# (as a server that gives each application one runs it), stops with the loader's error all the
# same, and leaves the handler as it was.
ELSEWHERE = """
import signal, sys, threading
examples, path, where = sys.argv[1:]
run = f'''
import sys
sys.path.insert(0, {examples!r})
import many_sources
try:
    many_sources.run_in_processes({path!r}, 20, ",", [[0, 1], [2, 3]], None, workers=2)
except ValueError as error:
    print(error, flush=True)
'''
if __name__ == "__main__":
    if where == "thread":
        thread = threading.Thread(target=exec, args=(run, {}))
        thread.start()
        thread.join()
    else:
        import _interpreters
        interpreter = _interpreters.create("legacy")
        try:
            failure = _interpreters.exec(interpreter, run)
        finally:
            _interpreters.destroy(interpreter)
        assert failure is None, failure
    assert signal.getsignal(signal.SIGINT) is signal.default_int_handler
"""


@pytest.mark.parametrize("where", [
    "thread",
    pytest.param("interpreter", marks=pytest.mark.skipif(
        importlib.util.find_spec("_interpreters") is None, reason="no second interpreters here")),
])
def test_a_run_that_cannot_change_sigint_stops_with_the_loaders_error(where):
    bad = EXAMPLES / "data" / "bad_edges.csv"
    status, stdout, stderr = run_bounded(
        [sys.executable, "-c", textwrap.dedent(ELSEWHERE), str(EXAMPLES), str(bad), where], timeout=60)
    assert (status, stdout, stderr) == (
        0, "CSV deserialize error: record 6 (line: 7, byte: 24): field 1: invalid digit found in string\n", "")


METRO = EXAMPLES / "data" / "metro.csv"


@pytest.mark.parametrize("args, message", [
    # Read by two workers, a pipe gives the second an empty graph: wrong summaries, no error.
    (["/dev/stdin", "24"], "/dev/stdin is not a regular file"),
    ([str(METRO), "24", "--cutoff", "-1"], "--cutoff must be at least 0"),
    # Any default would be wrong for some file: too small fails, too large adds isolated nodes.
    ([str(EXAMPLES / "data" / "bad_edges.csv")], "give the node count after the path"),
])
def test_arguments_that_cannot_give_right_summaries_are_refused(args, message):
    status, stdout, stderr = run_bounded([sys.executable, str(EXAMPLE), *args, "--workers", "2"],
                                         timeout=60, stdin=METRO.read_text())
    assert (status, stdout) == (2, "")
    assert message in stderr


@pytest.mark.parametrize("edges, size, first", [
    # Node 0 reaches its one neighbour at one hop, node 2 four nodes at 1.25 hops on average:
    # closeness alone would rank node 0 first.
    pytest.param("0,1\n2,3\n2,4\n2,5\n3,6\n", 7, "node 2: 5 reached, 1.25 hops", id="reach"),
    pytest.param("0,0\n", 3, None, id="nothing reached"),  # no ranking at all
])
def test_the_most_central_sources_weigh_how_much_they_reach(tmp_path, edges, size, first):
    path = tmp_path / "edges.csv"
    path.write_text(edges)
    status, stdout, stderr = run_bounded(
        [sys.executable, str(EXAMPLE), str(path), str(size), "--workers", "1"], timeout=60)
    assert status == 0, stderr
    lines = stdout.splitlines()
    if first is None:
        assert not any("most central" in line for line in lines), stdout
    else:
        heading = lines.index("most central sources (nodes reached, mean hops to them, eccentricity):")
        assert lines[heading + 1].strip().startswith(first), stdout


def group_members(group):
    """The ids of the live processes of a process group, from /proc."""
    members = []
    for entry in pathlib.Path("/proc").iterdir():
        try:
            stat = (entry / "stat").read_text()
        except (OSError, ValueError):
            continue
        fields = stat.rsplit(")", 1)[1].split()  # after the command name, which may hold spaces
        if int(fields[2]) == group and fields[0] != "Z":
            members.append(int(entry.name))
    return members


def pool_workers(group):
    """The pool's worker processes in a process group, started or starting: not its parent,
    nor the resource tracker, which ignores SIGINT too."""
    workers = []
    for pid in group_members(group):
        with contextlib.suppress(OSError):
            if b"--multiprocessing-fork" in (pathlib.Path("/proc") / str(pid) / "cmdline").read_bytes():
                workers.append(pid)
    return workers


def ignores_sigint(pid):
    with contextlib.suppress(OSError):
        for line in (pathlib.Path("/proc") / str(pid) / "status").read_text().splitlines():
            if line.startswith("SigIgn:"):
                return bool(int(line.split()[1], 16) & (1 << (signal.SIGINT - 1)))
    return False


@contextlib.contextmanager
def ring_run(ring, wrapper=None, options=(), env=None):
    """The example searching every node of the ring on two workers, in a process group of its
    own (the wrapper first, if any), killed with all its group on the way out."""
    run = [sys.executable] + (["-c", textwrap.dedent(wrapper)] if wrapper else [])
    child = subprocess.Popen(
        run + [str(EXAMPLE), str(ring), str(RING), "--sources", str(RING), "--workers", "2", *options],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True, env=env)
    try:
        yield child
    finally:
        with contextlib.suppress(ProcessLookupError):
            os.killpg(child.pid, signal.SIGKILL)
        child.communicate()


def two_workers(child, started=lambda pid: True):
    """The run's pool workers once two of them are `started`, or fewer after a minute or once
    the run has ended."""
    deadline = time.monotonic() + 60
    while True:
        workers = [pid for pid in pool_workers(child.pid) if started(pid)]
        if len(workers) >= 2 or time.monotonic() > deadline or child.poll() is not None:
            return workers
        time.sleep(0.05)


@pytest.fixture(scope="module")
def ring(tmp_path_factory):
    """A directed ring: every search walks every node, so the workers stay busy for minutes."""
    path = tmp_path_factory.mktemp("ring") / "ring.csv"
    path.write_text("".join(f"{i},{(i + 1) % RING}\n" for i in range(RING)))
    return path


RING = 200_000


# The example run as a script, after the lines before this have patched the standard library.
AS_THE_EXAMPLE = """
sys.argv = sys.argv[1:]
runpy.run_path(sys.argv[0], run_name="__main__")
"""
# The example run as a script, with the pool slow to fail its futures after a worker dies: the
# run then sees the first failure while the pool is still failing the chunks queued behind it.
SLOW_TO_FAIL = """
import concurrent.futures, runpy, sys, threading, time
set_exception = concurrent.futures.Future.set_exception
def slow_set_exception(future, exception):
    set_exception(future, exception)
    if threading.current_thread() is not threading.main_thread():
        time.sleep(0.05)
concurrent.futures.Future.set_exception = slow_set_exception
""" + AS_THE_EXAMPLE
# The example run as a script, with the feeder thread of the pool's task queue slow to close its
# read end of the task pipe as it ends: another thread closing that end meanwhile failed the
# feeder thread, which printed a traceback and kept the run from ending.
SLOW_TO_CLOSE = """
import multiprocessing.connection, runpy, sys, threading, time
close = multiprocessing.connection.Connection._close
def slow_close(connection, *args):
    if threading.current_thread().name == "QueueFeederThread":
        time.sleep(0.05)
    close(connection, *args)
multiprocessing.connection.Connection._close = slow_close
""" + AS_THE_EXAMPLE
# The example run as a script, with each worker slow to be ended: a second Ctrl-C then comes
# while the run is stopping them, and cut that stop short, which left the workers searching
# and the interpreter's exit waiting for them.
SLOW_TO_END = """
import multiprocessing.process, runpy, sys, time
terminate = multiprocessing.process.BaseProcess.terminate
def slow_terminate(process):
    time.sleep(1)
    terminate(process)
multiprocessing.process.BaseProcess.terminate = slow_terminate
""" + AS_THE_EXAMPLE
# The example run as a script, slow to start ignoring SIGINT: a second Ctrl-C then comes after
# the first has raised KeyboardInterrupt but before the stop has begun (a launcher that passes
# the terminal's Ctrl-C on to the program sends its own a fraction of a millisecond after the
# terminal's), and raised a second KeyboardInterrupt that skipped the stop altogether.
SLOW_TO_IGNORE = """
import runpy, signal, sys, time
set_handler = signal.signal
def slow_to_ignore(signum, handler):
    if handler is signal.SIG_IGN:
        time.sleep(1)
    return set_handler(signum, handler)
signal.signal = slow_to_ignore
""" + AS_THE_EXAMPLE
# The example run as a script, with the pool slow to take its chunks once its two workers have
# started: a Ctrl-C then comes while the run is still submitting them (a million chunks of one
# source take tens of seconds), and was lost, which left the run going on to its end.
SLOW_TO_SUBMIT = """
import concurrent.futures, itertools, runpy, sys, time
submit = concurrent.futures.ProcessPoolExecutor.submit
submitted = itertools.count(1)
def slow_submit(pool, *args, **kwargs):
    future = submit(pool, *args, **kwargs)
    if next(submitted) > 2:
        time.sleep(0.5)
    return future
concurrent.futures.ProcessPoolExecutor.submit = slow_submit
""" + AS_THE_EXAMPLE
WORKER_DIED = ("a worker process died, most likely out of memory: each worker holds one graph of "
               "its own, so give fewer --workers or use a machine with more memory\n")


@pytest.mark.skipif(not pathlib.Path("/proc/self/status").exists(), reason="reads /proc")
# Chunks of 30,000 sources are larger than a pipe holds: the pool's feeder thread is then
# still writing one to the workers when they go, and before Python 3.11.5 it stayed blocked
# there and the run never ended.
@pytest.mark.parametrize("stop, wrapper, chunk, status, message", ids=[
    "Ctrl-C", "Ctrl-C, chunks larger than a pipe", "Ctrl-C twice",
    "Ctrl-C twice, the second before the first is ignored", "Ctrl-C while the chunks are submitted",
    "worker killed", "worker killed, chunks larger than a pipe", "worker killed, pool slow to fail",
    "worker killed, task queue slow to close"], argvalues=[
    # Ctrl-C in a terminal reaches the whole foreground process group, the workers too.
    ("interrupt the group", None, None, 130, "interrupted\n"),
    ("interrupt the group", None, 30_000, 130, "interrupted\n"),
    ("interrupt the group twice", SLOW_TO_END, None, 130, "interrupted\n"),
    ("interrupt the group twice", SLOW_TO_IGNORE, None, 130, "interrupted\n"),
    # 100 chunks, submitted in 50 s, each one keeping a worker searching for tens of seconds.
    ("interrupt the group", SLOW_TO_SUBMIT, 2_000, 130, "interrupted\n"),
    # What the system does to a worker that takes too much memory.
    ("kill a worker", None, None, 1, WORKER_DIED),
    ("kill a worker", None, 30_000, 1, WORKER_DIED),
    # Before Python 3.12, a pool that failed its queued futures while the caller cancelled
    # them died on one already cancelled and printed a traceback after this line.
    ("kill a worker", SLOW_TO_FAIL, None, 1, WORKER_DIED),
    ("kill a worker", SLOW_TO_CLOSE, None, 1, WORKER_DIED),
])
def test_a_stopped_pool_run_ends_at_once_with_one_line(ring, stop, wrapper, chunk, status,
                                                        message):
    chunking = ["--chunk", str(chunk)] if chunk else []
    with ring_run(ring, wrapper, chunking) as child:
        # Wait until both workers have started: they ignore SIGINT from their start, and leave
        # Ctrl-C to the parent.
        workers = two_workers(child, started=ignores_sigint)
        assert len(workers) >= 2, "the pool's workers did not start, or do not ignore SIGINT"
        time.sleep(0.5)  # into their searches (start-up and load take about 0.2 s)
        if stop.startswith("interrupt the group"):
            os.killpg(child.pid, signal.SIGINT)
            if stop.endswith("twice"):
                time.sleep(0.5)  # while the stop is under way, or about to be
                os.killpg(child.pid, signal.SIGINT)
        else:
            os.kill(max(workers), signal.SIGKILL)
        out, err = child.communicate(timeout=30)
        assert (child.returncode, out, err) == (status, "", message)
        # Nothing outlives the run (the pool's resource tracker leaves when its parent has).
        deadline = time.monotonic() + 20
        while group_members(child.pid) and time.monotonic() < deadline:
            time.sleep(0.1)
        assert group_members(child.pid) == []


# Worker processes slow to start, once Python's own start-up is over and Ctrl-C raises
# KeyboardInterrupt (sitecustomize runs first in every interpreter).
SLOW_WORKER_START = """
import sys
if "--multiprocessing-fork" in sys.argv:
    import multiprocessing.spawn, time
    main = multiprocessing.spawn._main
    def slow_main(*args, **kwargs):
        time.sleep(2)
        return main(*args, **kwargs)
    multiprocessing.spawn._main = slow_main
"""


@pytest.mark.skipif(not pathlib.Path("/proc/self/status").exists(), reason="reads /proc")
def test_ctrl_c_while_the_workers_start_reaches_the_run_alone(ring, tmp_path):
    # Before their initializer ignored it, the workers' start-up took Ctrl-C too, and printed
    # its traceback above the run's one line.
    (tmp_path / "sitecustomize.py").write_text(textwrap.dedent(SLOW_WORKER_START))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(
        filter(None, [str(tmp_path), os.environ.get("PYTHONPATH")])))
    # The workers slow to be ended too, so that their tracebacks, if any, are printed whole.
    with ring_run(ring, SLOW_TO_END, env=env) as child:
        assert len(two_workers(child)) >= 2, "the pool's workers did not start"
        time.sleep(0.3)  # into their start-up
        os.killpg(child.pid, signal.SIGINT)
        out, err = child.communicate(timeout=30)
        assert (child.returncode, out, err) == (130, "", "interrupted\n")
