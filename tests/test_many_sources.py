"""examples/many_sources.py: searches spread over worker processes and over a two-worker Dask
cluster, each summary checked against a plain breadth-first search of the edge list here."""
import csv
import importlib.util
import json
import os
import pathlib
import random
import signal
import subprocess
import sys
import textwrap

import pytest

from support import reference_distances

EXAMPLES = pathlib.Path(__file__).resolve().parents[1] / "examples"
EXAMPLE = EXAMPLES / "many_sources.py"

HAS_DASK = importlib.util.find_spec("distributed") is not None
BACKENDS = [
    "processes",
    pytest.param("dask", marks=pytest.mark.skipif(
        not HAS_DASK, reason="dask.distributed is not installed (python -m pip install '.[dask]')")),
]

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
def test_command_line_writes_every_summary(edge_list, tmp_path, backend, cutoff):
    path, adjacency = edge_list
    out = tmp_path / "summaries.csv"
    args = [sys.executable, str(EXAMPLE), str(path), str(SIZE), "--delimiter", "tab",
            "--sources", "40", "--seed", "3", "--workers", "2", "--chunk", "3", "--out", str(out)]
    args += [] if cutoff is None else ["--cutoff", str(cutoff)]
    args += ["--dask"] if backend == "dask" else []
    status, stdout, stderr = run_bounded(args)
    assert status == 0, stderr
    assert "40 sources in 14 chunks" in stdout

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

path, size, backend = sys.argv[2], int(sys.argv[3]), sys.argv[4]
chunks = [list(range(i, min(i + 4, size))) for i in range(0, size, 4)]
if backend == "processes":
    results = many_sources.run_in_processes(path, size, "\\t", chunks, None, workers=2)
else:
    from distributed import Client, LocalCluster
    with LocalCluster(n_workers=2, processes=True, threads_per_worker=1,
                      dashboard_address=None) as cluster, Client(cluster) as client:
        results = many_sources.run_on_dask(client, path, size, "\\t", chunks, None)
        # The run frees the graphs it loaded: nothing is left on the workers.
        left = client.run(lambda dask_worker: [n for n in dask_worker.plugins if n.startswith("tessarin")])
        assert not any(left.values()), left
print(json.dumps([r._asdict() for r in results]))
"""


@pytest.mark.parametrize("backend", BACKENDS)
def test_each_worker_loads_once_and_keeps_the_graph(edge_list, backend):
    path, adjacency = edge_list
    status, stdout, stderr = run_bounded(
        [sys.executable, "-c", textwrap.dedent(RUN_DIRECTLY), str(EXAMPLES), str(path), str(SIZE), backend])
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


@pytest.mark.parametrize("backend", BACKENDS)
def test_a_file_that_does_not_load_stops_the_run_with_its_error(backend):
    bad = EXAMPLES / "data" / "bad_edges.csv"
    args = [sys.executable, str(EXAMPLE), str(bad), "20", "--workers", "2"]
    status, stdout, stderr = run_bounded(args + (["--dask"] if backend == "dask" else []))
    assert status == 1
    assert stderr.endswith(
        f"{bad}: CSV deserialize error: record 6 (line: 7, byte: 24): field 1: invalid digit found in string\n")
    assert stdout == ""


METRO = EXAMPLES / "data" / "metro.csv"


@pytest.mark.parametrize("args, message", [
    # Read by two workers, a pipe gives the second an empty graph: wrong summaries, no error.
    (["/dev/stdin", "24"], "/dev/stdin is not a regular file"),
    ([str(METRO), "24", "--cutoff", "-1"], "--cutoff must be at least 0"),
])
def test_arguments_that_cannot_give_right_summaries_are_refused(args, message):
    status, stdout, stderr = run_bounded([sys.executable, str(EXAMPLE), *args, "--workers", "2"],
                                         timeout=60, stdin=METRO.read_text())
    assert (status, stdout) == (2, "")
    assert message in stderr
