"""Heavy callers: long edge streams in constant memory, running out of memory in every
member that allocates, with the instance usable afterwards, and requests to stop (Ctrl-C,
sys.exit()) that pass through every call unchanged."""
import json
import subprocess
import sys
import textwrap

import pytest

from support import Graph, NEGATIVE_UNSIGNED, failing, run_python, under_sanitizer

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


# ------------------------------------------------- requests to stop pass through unchanged

# Each case runs in a child: a real SIGINT must not reach the test runner, and a swallowed
# one must fail the case, not the suite. `edges` draws ITEMS[0], ITEMS[1], then the third
# item's request raises; `requested` records every item asked for, `hold` what was raised.
STOP_PRELUDE = """
import json, os, signal, sys, time
import tessarin
Graph = tessarin._graph.Graph
ITEMS = [(0, 1), (1, 2), (2, 0), (0, 0)]
requested, raised = [], []

class Stop(BaseException):
    pass

def hold(stop):  # an exception class to raise, or a function that raises
    try:
        if isinstance(stop, type):
            raise stop("stop")
        stop()
    except BaseException as exc:
        raised.append((exc, exc.__traceback__))
        raise

def interrupt():
    os.kill(os.getpid(), signal.SIGINT)
    time.sleep(60)  # the signal's handler raises KeyboardInterrupt here at the latest

def generated(stop):
    for i, item in enumerate(ITEMS):
        requested.append(i)
        if i == 2:
            hold(stop)
        yield item

class Stream:
    def __init__(self, stop):
        self.stop, self.next = stop, 0
    def __iter__(self):
        return self
    def __next__(self):
        i = self.next
        self.next += 1
        requested.append(i)
        if i == 2:
            hold(self.stop)
        return ITEMS[i]

class Index:
    def __init__(self, i, stop=None):
        self.i, self.stop = i, stop
    def __index__(self):
        requested.append(self.i)
        if self.stop is not None:
            hold(self.stop)
        return self.i % 3

def pick(i):
    requested.append(i)
    if i == 2:
        hold(lambda: sys.exit(3))
    return ITEMS[i]
"""

STOP_REPORT = """
g = Graph(3)
try:
    g.add_edges(edges)
    caught = None
except BaseException as exc:
    caught = exc
held, held_tb = raised[-1] if raised else (None, None)
chain, tb = [], caught.__traceback__ if caught is not None else None
while tb is not None:
    chain.append(tb)
    tb = tb.tb_next
print(json.dumps({
    "type": type(caught).__name__,
    "same": caught is held,
    "traceback kept": any(t is held_tb for t in chain),
    "code": getattr(caught, "code", None),
    "nodes": g.nodes,
    "requested": requested,
}))
"""

STOP_CASES = {
    "SIGINT in a generator": ("edges = generated(interrupt)", "KeyboardInterrupt", [0, 1, 2]),
    "sys.exit(3) in a generator": ("edges = generated(lambda: sys.exit(3))", "SystemExit", [0, 1, 2]),
    "SIGINT in an iterator's __next__": ("edges = Stream(interrupt)", "KeyboardInterrupt", [0, 1, 2]),
    "a BaseException subclass from __next__": ("edges = Stream(Stop)", "Stop", [0, 1, 2]),
    "GeneratorExit from a generator": ("edges = generated(GeneratorExit)", "GeneratorExit", [0, 1, 2]),
    "sys.exit(3) in map()'s function": ("edges = map(pick, range(4))", "SystemExit", [0, 1, 2]),
    # the pair's first item converts; the second raises; nothing later is converted
    "KeyboardInterrupt from __index__, streamed": (
        "edges = iter([(0, 1), (1, 2), (Index(12), Index(20, KeyboardInterrupt)), (Index(30), 0)])",
        "KeyboardInterrupt",
        [12, 20],
    ),
    "KeyboardInterrupt from __index__, a list": (
        "edges = [(0, 1), (1, 2), (Index(12), Index(20, KeyboardInterrupt)), (Index(30), 0)]",
        "KeyboardInterrupt",
        [12, 20],
    ),
}


@pytest.mark.parametrize("code, raised, requested", STOP_CASES.values(), ids=STOP_CASES.keys())
def test_a_request_to_stop_leaves_add_edges_as_raised_with_earlier_edges_kept(code, raised, requested):
    result = json.loads(run_python(STOP_PRELUDE + code + STOP_REPORT).stdout)
    # the very exception object, with the traceback it was raised with: not wrapped into an
    # AttributeError that `except Exception` would swallow
    assert result["type"] == raised, result
    assert result["same"] and result["traceback kept"], result
    if raised == "SystemExit":
        assert result["code"] == 3
    assert result["nodes"] == [[1], [2], []]
    assert result["requested"] == requested  # nothing was asked for after it


def _fails_after_one_edge(exc):
    yield (0, 1)
    raise exc


# A message that needs a repr() or str() falls back on a stand-in text when it raises an
# Exception; a KeyboardInterrupt there is the caller's, raised on unchanged.
MESSAGE_STOPS = {
    "an item's repr in the pair conversion": (
        lambda g: g.add_edges([(0, 1), failing(object, "__repr__", KeyboardInterrupt)]), [[1], [], []]),
    "a path's repr in the string conversion": (
        lambda g: Graph.from_csv(failing(object, "__repr__", KeyboardInterrupt), 3, ","), [[], [], []]),
    "an exception's str in the loop's message": (
        lambda g: g.add_edges(_fails_after_one_edge(failing(Exception, "__str__", KeyboardInterrupt, "x"))),
        [[1], [], []]),
    "a keyword's str in the binding message": (
        lambda g: g.add_edge(0, 1, **{failing(str, "__str__", KeyboardInterrupt, "weight"): 3}), [[], [], []]),
    "a keyword's comparison in the lookup": (
        lambda g: g.add_edge(0, **{failing(str, "__eq__", KeyboardInterrupt, "n2"): 1}), [[], [], []]),
}


@pytest.mark.parametrize("call, nodes", MESSAGE_STOPS.values(), ids=MESSAGE_STOPS.keys())
def test_a_keyboard_interrupt_inside_a_message_is_raised_unchanged(call, nodes):
    g = Graph(3)
    with pytest.raises(BaseException) as info:
        call(g)
    assert type(info.value) is KeyboardInterrupt
    assert str(info.value).startswith("from __")
    assert g.nodes == nodes
    g.add_edges([(2, 1)])  # the borrow was released
    assert g.nodes[2] == [1]


@under_sanitizer
def test_a_first_search_on_a_large_sparse_graph_pays_for_the_pages_it_writes():
    # the visited state of 300 million nodes would take 1.2 GB if it were filled; a search
    # that reaches two nodes writes a page or two of it
    result = run_child(textwrap.dedent(
        """
        g = Graph(300_000_000)
        g.add_edge(0, 1)
        before = peak_bytes()
        found = g.single_source_shortest_path_length(0, 2)
        first = peak_bytes() - before
        g.add_edge(299_999_999, 0)
        far = g.single_source_shortest_path_length(299_999_999)
        both = peak_bytes() - before
        print(json.dumps({"found": [found, far], "growth": [first, both]}, default=sorted))
        """))
    assert result["found"] == [{"0": 0, "1": 1}, {"299999999": 0, "0": 1, "1": 2}]
    assert max(result["growth"]) < 8 << 20, result
