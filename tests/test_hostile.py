"""Heavy callers: long edge streams in constant memory, and running out of memory in
every member that allocates, with the instance usable afterwards."""
import json

import pytest

from support import run_python, under_sanitizer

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
    # successor lists at most double their length, plus each list's first block of 4 ids
    graph_bound = 2 * 8 * result["edges"] + 4 * 8 * result["size"]
    assert result["growth"] < graph_bound + (48 << 20), result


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
        g = Graph(1000)
        g.add_edges(itertools.repeat((0, 999), 20_000_000))  # ids above the interpreter's cached ints
        outcome = capped(256 << 20, lambda: g.nodes)  # 20 million new ints do not fit
        nodes = g.nodes
        g.add_edge(1, 2)
        after = [len(nodes[0]), set(nodes[0]), nodes[1:3], g.nodes[1]]
        """,
        {"MemoryError", "PanicException"},
        [20_000_000, [999], [[], []], [2]],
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
