"""Heavy callers: long edge streams in constant memory, and running out of memory in
every member that allocates, with the instance usable afterwards."""
import json
import subprocess
import sys
import textwrap

import pytest

from support import NEGATIVE_UNSIGNED, run_python, under_sanitizer

CHILD_PRELUDE = """
import json, resource
import tessarin
Graph = tessarin._graph.Graph
_, HARD = resource.getrlimit(resource.RLIMIT_AS)

def mapped_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[0]) * resource.getpagesize()

def peak_bytes():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024

def capped(headroom, call):
    # a cap on the address space makes allocations fail that the machine could satisfy
    resource.setrlimit(resource.RLIMIT_AS, (mapped_bytes() + headroom, HARD))
    try:
        call()
    except BaseException as exc:
        return type(exc).__name__, str(exc)
    finally:
        resource.setrlimit(resource.RLIMIT_AS, (HARD, HARD))
    return None, None
"""


def run_child(code):
    proc = run_python(CHILD_PRELUDE + code)
    return json.loads(proc.stdout.splitlines()[-1])


@under_sanitizer
def test_a_long_edge_stream_runs_in_constant_memory_beyond_the_graph():
    # Keeping each drawn item until the call ends would cost about 110 bytes per edge,
    # three times what the graph itself may take: the peak tells the two apart.
    result = run_child(
        """
        import sys
        edges, size = 5_000_000, 1 << 17
        g = Graph(size)
        before = peak_bytes()
        mask = size - 1
        g.add_edges((i & mask, (i * 7919) & mask) for i in range(edges))
        growth = peak_bytes() - before
        stored = sum(map(len, g.nodes))
        print(json.dumps({"growth": growth, "edges": edges, "size": size, "stored": stored}))
        """.replace("\n        ", "\n")
    )
    assert result["stored"] == result["edges"]
    # the graph holds 4 bytes an edge and 8 a node; a batch waiting to join it 6 bytes for
    # each of its edges, at most as many as the stream brings
    graph_bound = 10 * result["edges"] + 10 * result["size"]
    assert result["growth"] < graph_bound + (48 << 20), result


@under_sanitizer
@pytest.mark.parametrize("load", ["add_edges", "from_csv"])
def test_a_big_graph_pays_only_for_the_nodes_its_edges_leave(tmp_path, load):
    # 40 million nodes would take 458 MiB of node records; edges from a handful of nodes
    # write a handful of them, however many edges and whichever nodes they are
    path = tmp_path / "edges.csv"
    path.write_text("".join(f"{i % 10},{i}\n" for i in range(1_000_000)))
    result = run_child(textwrap.dedent(
        f"""
        def rss():
            with open("/proc/self/status") as f:
                return next(int(l.split()[1]) for l in f if l.startswith("VmRSS:")) * 1024
        before = rss()
        if {load!r} == "add_edges":
            g = Graph(40_000_000)
            g.add_edges((i % 10, i) for i in range(1_000_000))
        else:
            g = Graph.from_csv({str(path)!r}, 40_000_000, ",")
        growth = rss() - before
        # node s leads to s itself and every tenth node after it: 100,000 nodes each
        reached = sum(len(g.single_source_shortest_path_length(s, 1)) for s in range(10))
        print(json.dumps({{"growth": growth, "edges": reached}}))
        """))
    assert result["edges"] == 1_000_000
    assert result["growth"] < 48 << 20, result


# A finalizer run by a garbage collection empties the list that add_edges is consuming, at
# moments when the conversion of an item creates an exception (3.10 and 3.11 may collect
# then). Nothing read from the list may outlive that.
LIST_EMPTIED_BY_A_COLLECTION = """
import gc, sys, tessarin
G = tessarin._graph.Graph
T = int(sys.argv[1])
class Index:
    def __init__(self, v, hook): self.v, self.hook = v, hook
    def __index__(self): self.hook(); return self.v
items = []
class Killer:
    def __del__(self): items.clear()
def hook():
    gc.collect(); k = Killer(); k.me = k; del k; gc.set_threshold(T)
items.extend([(0, 0)] * 3 + [(0, Index(0, hook))] + [(0, 0)] * 3 + [(0, -1)] + [(0, 0)] * 3)
try:
    raise KeyError("handled")
except KeyError:
    try:
        G(2).add_edges(items)
    except AttributeError as e:
        print("AttributeError:", e)
"""


@pytest.mark.parametrize("threshold", [1, 2, 3])
def test_a_list_emptied_by_a_collection_mid_call_is_read_afresh(threshold):
    proc = subprocess.run([sys.executable, "-c", LIST_EMPTIED_BY_A_COLLECTION, str(threshold)],
                          capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
    # the list was emptied before its bad item could be reached, or the bad item failed
    assert proc.stdout in ("", "AttributeError: OverflowError: " + NEGATIVE_UNSIGNED + "\n")


@under_sanitizer
def test_memory_running_out_in_a_batch_keeps_exactly_the_edges_before():
    # a long stream is stored in merged batches; the edge whose storage finds no memory
    # is the last one drawn, and exactly the edges before it are kept
    result = run_child(textwrap.dedent(
        """
        size = 1 << 16
        g = Graph(size)
        stream = (((i * 7919) % size, i % size) for i in range(400_000_000))
        counted = iter(range(400_000_000))
        def edges():
            for edge, _ in zip(stream, counted):
                yield edge
        outcome = capped(192 << 20, lambda: g.add_edges(edges()))
        drawn = next(counted)  # one past the last drawn
        lists = g.nodes
        kept = sum(map(len, lists))
        exact = all(lists[(i * 7919) % size][i // size] == i % size for i in range(0, kept, 9973))
        after = [kept == drawn - 1, exact, kept > 1_000_000]
        print(json.dumps({"outcome": outcome, "after": after}))
        """))
    assert result["outcome"][0] == "MemoryError", result
    assert result["after"] == [True, True, True], result


OUT_OF_MEMORY = {
    "constructor": (
        """
        g = Graph(3)
        g.add_edge(0, 2)
        outcome = capped(256 << 20, lambda: Graph(1 << 26))  # 1.5 GB of empty lists
        after = [g.nodes, Graph(5).size]
        """,
        {"MemoryError"},
        [[[2], [], []], 5],
    ),
    "nodes getter": (
        """
        g = Graph(100_000)
        # an id far above the ints that interpreters share (up to 1024 from 3.15 on)
        g.add_edges(itertools.repeat((0, 99_999), 20_000_000))
        outcome = capped(256 << 20, lambda: g.nodes)  # 20 million new ints do not fit
        nodes = g.nodes
        g.add_edge(1, 2)
        after = [len(nodes[0]), set(nodes[0]), nodes[1:3], g.nodes[1]]
        """,
        {"MemoryError", "PanicException"},
        [20_000_000, [99_999], [[], []], [2]],
    ),
    "search, native": (
        """
        n = 4_000_000
        g = Graph(n)
        g.add_edges(zip(itertools.repeat(0), range(1, n)))
        outcome = capped(8 << 20, lambda: g.single_source_shortest_path_length(0))
        after = [len(g.single_source_shortest_path_length(0)), g.single_source_shortest_path_length(1)]
        """,
        {"MemoryError"},
        [4_000_000, {"1": 0}],
    ),
    "search, its queue": (
        """
        n = 4_000_000
        g = Graph(n)
        g.add_edges(zip(itertools.repeat(0), range(1, n)))
        g.single_source_shortest_path_length(1)  # the visited set is in place
        outcome = capped(12 << 20, lambda: g.single_source_shortest_path_length(0))
        # a search cut short leaves the visited set clean for the next one
        after = [len(g.single_source_shortest_path_length(0)), g.single_source_shortest_path_length(1)]
        """,
        {"MemoryError"},
        [4_000_000, {"1": 0}],
    ),
    "search, result dict": (
        """
        n = 4_000_000
        g = Graph(n)
        g.add_edges(zip(itertools.repeat(0), range(1, n)))
        g.single_source_shortest_path_length(1)  # the search's own buffers are in place
        outcome = capped(160 << 20, lambda: g.single_source_shortest_path_length(0))
        after = [len(g.single_source_shortest_path_length(0)), g.single_source_shortest_path_length(1)]
        """,
        {"MemoryError", "PanicException"},
        [4_000_000, {"1": 0}],
    ),
}


@under_sanitizer
@pytest.mark.parametrize("code, raised, after", OUT_OF_MEMORY.values(), ids=OUT_OF_MEMORY.keys())
def test_running_out_of_memory_raises_and_leaves_the_instance_usable(code, raised, after):
    result = run_child(
        "import itertools\n"
        + code.replace("\n        ", "\n")
        + "\nprint(json.dumps({'outcome': outcome, 'after': after}, default=sorted))"
    )
    name, message = result["outcome"]
    assert name in raised, result["outcome"]
    if name == "PanicException":
        assert message == "Python API call failed" or message.startswith("Failed to set_item on dict")
    assert result["after"] == after
