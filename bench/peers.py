"""What each library runs for each workload: the one table of the suite.

A row says how to prepare its input (untimed), what is timed, and a cheap
summary of the result that the driver compares across rows on the same
instance, so that a row doing less work than the others shows up as a
mismatch instead of as a win.

Every library is imported inside the functions that use it: a worker process
must import the library it measures and nothing else (see run.py).
"""
from __future__ import annotations

import os
from dataclasses import dataclass
from functools import cache
from typing import Any, Callable

from data import Dataset


@dataclass(frozen=True)
class Workload:
    title: str
    unit: str  # what the per-unit figures are per
    units: Callable[[Dataset], int]
    # The instance the rows run on, derived from the run's data set.
    instance: Callable[[Dataset], Dataset] = lambda ds: ds
    # Each timed run in a process of its own: a program loads its file once,
    # and a second load in the same process finds the allocator already
    # holding the memory the first one faulted in.
    fresh: bool = False
    # "rows": one row per library; "pairs": each input beside its floor;
    # "steps": the timed steps of one sequence side by side.
    table: str = "rows"


def _edges(ds):
    return ds.m


WORKLOADS = {
    "load_csv": Workload("Load an edge-list CSV", "edge", _edges, fresh=True),
    "load_csv_sparse": Workload("Load an edge-list CSV, as many nodes as edges", "edge", _edges,
                                instance=Dataset.sparse, fresh=True),
    "build": Workload("Build from a list of (u, v) tuples", "edge", _edges),
    "build_inputs": Workload("tessarin add_edges by input kind", "edge", _edges, table="pairs"),
    "bfs": Workload("Hop distances from one source, full reach", "edge", _edges),
    "cutoff": Workload("Hop distances with cutoff 2, random sources", "call", lambda ds: ds.calls),
    "adjlist": Workload("Export successors as Python lists", "edge", _edges),
    "reread": Workload("First and second read after add_edges", "edge", _edges, fresh=True,
                       table="steps"),
    "complete": Workload("Complete directed graph", "edge",
                         lambda ds: ds.complete * (ds.complete - 1)),
}
# The workloads whose rows get a memory table: the first run of every row is
# measured, but only loading and building run first in a fresh process.
MEMORY_OF = ("load_csv", "load_csv_sparse", "build")
# Label of the rows that parse on every core, as a library does by default.
ALL_CORES = "both cores" if os.cpu_count() == 2 else "all cores"


@dataclass(frozen=True)
class Impl:
    workload: str
    key: str  # command-line id, unique within the workload
    label: str
    lib: str  # the module whose absence skips the row
    run: Callable[[Any], Any] | None  # timed
    setup: Callable[[Dataset], Any] = lambda ds: ds  # untimed
    check: Callable[[Any, Any], Any] = lambda result, state: None
    note: str = ""
    slow: bool = False  # runs on the scaled-down instance
    floor: bool = False  # a lower bound to read the others against, not a peer
    calls_div: int = 1  # cutoff: runs 1/calls_div of the searches
    env: tuple[tuple[str, str], ...] = ()  # set before the worker starts
    parse_only: bool = False  # a table of two columns, no graph
    parallel: bool = False  # uses every core by default
    kind: str = ""  # build_inputs: the input, shared by a row and its floor
    # reread: (read, "first" or "second", timed call) in the order they run;
    # `run` is then unused.
    steps: tuple[tuple[str, str, Callable[[Any], Any]], ...] = ()


# --- graph construction, shared by "build" and the setup of later workloads --

def tessarin_graph():
    import tessarin  # one extension module: _graph is an attribute, not a submodule
    return tessarin._graph.Graph


def tessarin_build(n, edges):
    Graph = tessarin_graph()
    g = Graph(n)
    g.add_edges(edges)
    return g


def igraph_build(n, edges):
    import igraph
    g = igraph.Graph(n, directed=True)
    g.add_edges(edges)
    return g


def igraph_ctor(n, edges):
    import igraph
    return igraph.Graph(n, edges, directed=True)


def rustworkx_build(n, edges):
    import rustworkx
    # The hints only reserve capacity, as Graph(n) does; they are worth ~25%.
    g = rustworkx.PyDiGraph(node_count_hint=n, edge_count_hint=len(edges))
    g.add_nodes_from(range(n))
    g.add_edges_from_no_data(edges)
    return g


def networkit_build(n, edges):
    import networkit
    g = networkit.Graph(n, directed=True)
    for u, v in edges:
        g.addEdge(u, v)
    return g


def networkit_arrays(n, edges):
    # addEdges wants one numpy array per endpoint; the conversion is part of
    # what a user holding tuples pays.
    from itertools import chain

    import networkit
    import numpy
    flat = numpy.fromiter(chain.from_iterable(edges), dtype=numpy.uint64, count=2 * len(edges))
    g = networkit.Graph(n, directed=True)
    g.addEdges((flat[0::2].copy(), flat[1::2].copy()))
    return g


def networkx_build(n, edges):
    import networkx
    g = networkx.DiGraph()
    g.add_nodes_from(range(n))
    g.add_edges_from(edges)
    return g


@cache  # one matrix per worker, shared by the SciPy rows that run in it
def csr(ds):
    """The CSR matrix the SciPy rows search. Built from its arrays, as the
    (data, (i, j)) form would merge duplicate edges; float64 data so that
    csgraph's validation has nothing to convert."""
    import numpy
    from scipy.sparse import csr_array
    ends = numpy.fromfile(ds.bin, dtype=numpy.int32).reshape(-1, 2)
    indptr = numpy.zeros(ds.n + 1, dtype=numpy.int32)
    numpy.cumsum(numpy.bincount(ends[:, 0], minlength=ds.n), out=indptr[1:])
    indices = ends[numpy.argsort(ends[:, 0], kind="stable"), 1]
    return csr_array((numpy.ones(ds.m), indices, indptr), shape=(ds.n, ds.n))


@cache
def _graph(build, ds):
    return build(ds.n, ds.edges())


def graph_of(build):
    """A setup giving the row the graph `build` makes; a worker running
    several rows of one library builds it once."""
    return lambda ds: _graph(build, ds)


# --- result summaries ------------------------------------------------------

def reach(dists):
    """(reached, sum of distances) of one search, any result shape: a dict of
    node -> hops, or a sequence indexed by node with inf/huge for unreached."""
    if hasattr(dists, "dtype"):  # ndarray: a Python loop would dwarf the search
        finite = dists[dists < 1e300]
        return int(finite.size), int(finite.sum())
    values = dists.values() if isinstance(dists, dict) else dists
    finite = [int(d) for d in values if d < 1e300]
    return len(finite), sum(finite)


def layers_reach(layers):
    return sum(map(len, layers)), sum(i * len(layer) for i, layer in enumerate(layers))


def lists_summary(lists):
    return len(lists), sum(map(len, lists)), sum(map(sum, lists))


# The cutoff rows run different numbers of searches, so their results are
# compared on the first CHECKED sources only.
CHECKED = 20


def cutoff_check(search):
    def check(result, state):
        g, _, checked = state
        return sum(reach(search(g, s))[0] for s in checked)
    return check


def hops(successors, s, cutoff):
    """Level-synchronous search over a library's successor accessor, for the
    libraries with no bounded search of their own."""
    dist = {s: 0}
    frontier = [s]
    for d in range(1, cutoff + 1):
        found = []
        for u in frontier:
            for v in successors(u):
                if v not in dist:
                    dist[v] = d
                    found.append(v)
        frontier = found
    return dist


def igraph_hops(g, s, cutoff=2):
    # bfsiter yields in BFS order, so the first vertex past the cutoff ends
    # the search; neighborhood(order=2) is 2x slower and has no distances.
    dist = {}
    for v, d, _ in g.bfsiter(s, mode="out", advanced=True):
        if d > cutoff:
            break
        dist[v.index] = d
    return dist


def scipy_hops(g, s, cutoff=2):
    from scipy.sparse.csgraph import dijkstra
    return dijkstra(g, indices=s, limit=cutoff, unweighted=True)


# --- the rows --------------------------------------------------------------

def _loaders(workload):
    def tessarin(ds):
        Graph = tessarin_graph()
        return Graph.from_csv(str(ds.csv), ds.n, ",")

    def pandas(ds):
        import pandas
        return pandas.read_csv(ds.csv, header=None, engine="c")

    def pandas_one_thread(ds):
        import pandas
        # This pandas splits a file of over 5 MB among threads; one thread
        # gives its serial C parser, the single-threaded figure.
        try:
            pandas.set_option("mode.max_threads", 1)
        except KeyError:
            pass  # a pandas without the option parses in one thread anyway
        return ds

    def polars(ds):
        import polars
        return polars.read_csv(ds.csv, has_header=False)

    def pyarrow(threads):
        def read(ds):
            from pyarrow import csv
            options = csv.ReadOptions(use_threads=threads, autogenerate_column_names=True)
            return csv.read_csv(ds.csv, read_options=options)
        return read

    def igraph(ds):
        import igraph
        return igraph.Graph.Read_Edgelist(str(ds.ssv), directed=True)

    def rustworkx(ds):
        import rustworkx
        return rustworkx.PyDiGraph.read_edge_list(str(ds.csv), deliminator=",")

    def networkit(ds):
        import networkit
        return networkit.graphio.EdgeListReader(",", 0, directed=True).read(str(ds.csv))

    def networkx(ds):
        import networkx
        return networkx.read_edgelist(ds.csv, delimiter=",", create_using=networkx.DiGraph,
                                      nodetype=int)

    def read_bytes(ds):
        return ds.csv.read_bytes()

    def row(key, label, lib, run, **kw):
        return Impl(workload, key, label, lib, run, **kw)

    def frame(label, lib, run, parallel, count=len, **kw):
        label = f"{label} (parse only{', ' + ALL_CORES if parallel else ''})"
        return row(lib + ("-mt" if parallel else ""), label, lib, run, parse_only=True,
                   parallel=parallel, check=lambda table, _: count(table), **kw)

    table = "builds no graph"
    return [
        row("tessarin", "tessarin Graph.from_csv", "tessarin", tessarin,
            check=lambda g, _: sum(map(len, g.nodes))),
        frame("pandas read_csv", "pandas", pandas, False, setup=pandas_one_thread,
              note=f"C engine, mode.max_threads=1: an int64 DataFrame; {table}"),
        frame("pandas read_csv", "pandas", pandas, True,
              note="C engine, as by default: this pandas parses a large file on up to "
                   "min(cores, 6) threads; dtype='int32' was no faster, engine='pyarrow' "
                   f"is slower than pyarrow's own reader; {table}"),
        frame("polars read_csv", "polars", polars, False, env=(("POLARS_MAX_THREADS", "1"),),
              note=f"has_header=False, POLARS_MAX_THREADS=1: an Int64 DataFrame; {table}"),
        frame("polars read_csv", "polars", polars, True,
              note=f"has_header=False, polars' default thread pool; {table}"),
        frame("pyarrow csv.read_csv", "pyarrow", pyarrow(False), False,
              count=lambda t: t.num_rows,
              note=f"ReadOptions(use_threads=False, autogenerate_column_names=True): "
                   f"an int64 Table; {table}; with the default memory pool, the first read in a "
                   "process takes 2-3 times as long as later ones"),
        frame("pyarrow csv.read_csv", "pyarrow", pyarrow(True), True,
              count=lambda t: t.num_rows, note=f"use_threads=True; {table}"),
        row("igraph", "igraph Graph.Read_Edgelist", "igraph", igraph,
            check=lambda g, _: g.ecount(),
            note="reads the space-separated copy; n is the largest id + 1"),
        row("rustworkx", "rustworkx PyDiGraph.read_edge_list", "rustworkx", rustworkx,
            check=lambda g, _: g.num_edges()),
        row("networkit", "networkit EdgeListReader", "networkit", networkit,
            check=lambda g, _: g.numberOfEdges(),
            note="one thread for this file, by its CPU time, although NetworKit has a thread "
                 "per core; keeps the first of duplicate edges only"),
        row("networkx", "networkx read_edgelist", "networkx", networkx, slow=True,
            check=lambda g, _: g.number_of_edges(),
            note="DiGraph: merges duplicate edges, creates only nodes that have edges"),
        row("floor", "floor: read the file's bytes", "python", read_bytes, floor=True,
            check=lambda data, _: data.count(b"\n")),
    ]


def _builders():
    def row(key, label, lib, build, **kw):
        return Impl("build", key, label, lib, setup=lambda ds: (ds.n, ds.edges()),
                    run=lambda state: build(*state), **kw)

    def unpack(n, edges):
        for u, v in edges:
            pass
        return edges

    def summary(count_edges):
        return lambda g, _: count_edges(g)

    return [
        row("tessarin", "tessarin Graph(n).add_edges", "tessarin", tessarin_build,
            check=summary(lambda g: sum(map(len, g.nodes)))),
        row("igraph", "igraph Graph(n).add_edges", "igraph", igraph_build,
            check=summary(lambda g: g.ecount())),
        row("igraph-ctor", "igraph Graph(n, edges)", "igraph", igraph_ctor,
            check=summary(lambda g: g.ecount())),
        row("rustworkx", "rustworkx add_edges_from_no_data", "rustworkx", rustworkx_build,
            check=summary(lambda g: g.num_edges()),
            note="PyDiGraph with node/edge count hints, add_nodes_from(range(n))"),
        row("networkit", "networkit addEdge loop", "networkit", networkit_build,
            check=summary(lambda g: g.numberOfEdges()),
            note="a Python loop of addEdge(u, v): faster than addEdges on arrays"),
        row("networkit-arrays", "networkit addEdges (arrays)", "networkit", networkit_arrays,
            check=summary(lambda g: g.numberOfEdges()), slow=True,
            note="counts the tuples -> two uint64 arrays conversion"),
        row("networkx", "networkx DiGraph.add_edges_from", "networkx", networkx_build, slow=True,
            check=summary(lambda g: g.number_of_edges()),
            note="add_nodes_from(range(n)) first; merges duplicate edges"),
        row("floor", "floor: unpack every tuple", "python", unpack, floor=True,
            check=summary(len)),
    ]


def _build_inputs():
    """tessarin's add_edges fed by each kind of iterable a user may hold, each
    beside its floor: the interpreter iterating and unpacking that same input.
    The lists are prepared untimed; making the iterator is timed, as it is
    part of the call a user writes (and costs nothing next to it)."""
    def tuples(ds):
        return ds.n, ds.edges()

    def columns(ds):
        ends = ds.ends()
        return ds.n, ends[0::2].tolist(), ends[1::2].tolist()

    # edges: the list of (u, v) tuples the build rows get; us, vs: its two
    # columns as lists of ints.
    kinds = [
        ("list", "edges", tuples, lambda state: state[1]),
        ("iter", "iter(edges)", tuples, lambda state: iter(state[1])),
        ("zip", "zip(us, vs)", columns, lambda state: zip(state[1], state[2])),
        ("map", "map(tuple, edges)", tuples, lambda state: map(tuple, state[1])),
        ("genexp", "((u, v) for u, v in edges)", tuples,
         lambda state: ((u, v) for u, v in state[1])),
    ]

    def add_edges(make):
        def run(state):
            g = tessarin_graph()(state[0])
            g.add_edges(make(state))
            return g
        return run

    def unpack(make):
        def run(state):
            for u, v in make(state):
                pass
        return run

    rows = []
    for kind, text, setup, make in kinds:
        rows += [
            # A lone generator expression argument needs no parentheses of its own.
            Impl("build_inputs", kind,
                 f"tessarin add_edges({text[1:-1] if kind == 'genexp' else text})", "tessarin",
                 add_edges(make), setup=setup, kind=text,
                 check=lambda g, _: sum(map(len, g.nodes)),
                 note="edges: a list of (u, v) tuples; us, vs: lists of ints" if kind == "zip"
                 else ""),
            Impl("build_inputs", kind + "-floor", f"floor: for u, v in {text}: pass", "python",
                 unpack(make), setup=setup, kind=text, floor=True),
        ]
    return rows


def _rereads():
    """The first search and export on a graph just built by add_edges, then
    the same calls again, in a process whose allocator has already served a
    graph of the same size and its results."""
    def setup(ds):
        edges, s = ds.edges(), ds.source
        warm = tessarin_build(ds.n, edges)
        warm.single_source_shortest_path_length(s)
        warm.nodes
        del warm
        # The edge list stays alive, as it does in the program that built
        # the graph from it.
        return tessarin_build(ds.n, edges), s, edges

    def search(state):
        g, s, _ = state
        return g.single_source_shortest_path_length(s)

    def nodes(state):
        return state[0].nodes

    read = ("single_source_shortest_path_length(s)", "g.nodes")
    return [Impl("reread", "tessarin", "tessarin", "tessarin", None, setup=setup, steps=(
        (read[0], "first", search), (read[1], "first", nodes),
        (read[0], "second", search), (read[1], "second", nodes)))]


def _searches():
    def tessarin(g, s):
        return g.single_source_shortest_path_length(s)

    def networkx(g, s):
        import networkx
        return networkx.single_source_shortest_path_length(g, s)

    def igraph(g, s):
        return g.distances(source=s, mode="out")

    def rustworkx(g, s):
        import rustworkx
        return rustworkx.bfs_layers(g, [s])

    def networkit(g, s):
        import networkit
        return networkit.distance.BFS(g, s, storePaths=False).run().getDistances()

    def scipy(g, s):
        from scipy.sparse.csgraph import shortest_path
        return shortest_path(g, unweighted=True, indices=s)

    def order_setup(ds):
        """The floor's inputs: the BFS order and distances as Python ints, so
        the timed dict is built from exactly the ints of the real result."""
        g = csr(ds)
        dist = scipy(g, ds.source)
        keys = breadth_first_order(g, ds.source)
        return g, ds.source, keys.tolist(), dist[keys].astype(int).tolist()

    def breadth_first_order(g, s):
        from scipy.sparse.csgraph import breadth_first_order
        return breadth_first_order(g, s, return_predecessors=False)

    def order_and_dict(state):
        g, s, keys, values = state
        breadth_first_order(g, s)
        return dict(zip(keys, values))

    def row(key, label, lib, search, setup, result_check=reach, **kw):
        return Impl("bfs", key, label, lib, setup=lambda ds: (setup(ds), ds.source),
                    run=lambda state: search(*state),
                    check=lambda result, _: result_check(result), **kw)

    floor_check = lambda d, _: reach(d)
    return [
        row("tessarin", "tessarin single_source_shortest_path_length", "tessarin", tessarin,
            graph_of(tessarin_build), note="dict node -> hops"),
        row("igraph", "igraph distances(source=s)", "igraph", igraph, graph_of(igraph_build),
            result_check=lambda r: reach(r[0]), note="[[hops per node]] floats, inf unreached"),
        row("rustworkx", "rustworkx bfs_layers", "rustworkx", rustworkx, graph_of(rustworkx_build),
            result_check=layers_reach,
            note="list of BFS layers (node lists); unit-weight dijkstra lengths was 1.5x slower"),
        row("networkit", "networkit distance.BFS", "networkit", networkit,
            graph_of(networkit_build), note="getDistances(): list of n floats; storePaths=False"),
        row("scipy", "scipy csgraph.shortest_path", "scipy", scipy, csr,
            note="float64 ndarray of n, inf unreached; unweighted=True"),
        row("networkx", "networkx single_source_shortest_path_length", "networkx", networkx,
            graph_of(networkx_build), slow=True, note="dict node -> hops"),
        Impl("bfs", "floor-dict", "floor: dict(zip()) of the result's ints", "scipy",
             setup=order_setup, run=lambda state: dict(zip(*state[2:])),
             check=floor_check, floor=True),
        Impl("bfs", "floor-order", "floor: scipy breadth_first_order + dict(zip())", "scipy",
             setup=order_setup, run=order_and_dict, check=floor_check, floor=True,
             note="a native BFS plus the cheapest dict of the same size"),
    ]


def _bounded():
    def tessarin(g, s, cutoff=2):
        return g.single_source_shortest_path_length(s, cutoff=cutoff)

    def networkx(g, s, cutoff=2):
        import networkx
        return networkx.single_source_shortest_path_length(g, s, cutoff=cutoff)

    def rustworkx(g, s, cutoff=2):
        return hops(g.successor_indices, s, cutoff)

    def networkit(g, s, cutoff=2):
        return hops(g.iterNeighbors, s, cutoff)

    def row(key, label, lib, build, search, calls_div=1, **kw):
        def run(state):
            g, sources, _ = state
            for s in sources:
                search(g, s)

        def setup(ds):
            return build(ds), ds.sources(ds.calls // calls_div), ds.sources(CHECKED)
        return Impl("cutoff", key, label, lib, run=run, setup=setup,
                    check=cutoff_check(search), calls_div=calls_div, **kw)

    return [
        row("tessarin", "tessarin cutoff=2", "tessarin", graph_of(tessarin_build), tessarin,
            note="dict node -> hops"),
        row("igraph", "igraph bfsiter, stop past depth 2", "igraph", graph_of(igraph_build),
            igraph_hops, calls_div=10,
            note="dict built from bfsiter(advanced=True); each call costs O(n)"),
        row("rustworkx", "rustworkx 2 levels of successor_indices", "rustworkx",
            graph_of(rustworkx_build), rustworkx,
            note="no bounded search: Python loop over successor_indices"),
        row("networkit", "networkit 2 levels of iterNeighbors", "networkit",
            graph_of(networkit_build), networkit,
            note="no bounded search: Python loop over iterNeighbors"),
        row("scipy", "scipy csgraph.dijkstra(limit=2)", "scipy", csr, scipy_hops, calls_div=400,
            note="float64 ndarray of n; each call validates the whole matrix"),
        row("networkx", "networkx cutoff=2", "networkx", graph_of(networkx_build), networkx,
            slow=True, note="dict node -> hops; same mean degree as the full instance"),
    ]


def _exports():
    def csr_lists(state):
        g, n = state
        indices, indptr = g.indices.tolist(), g.indptr.tolist()
        return [indices[indptr[i]:indptr[i + 1]] for i in range(n)]

    def row(key, label, lib, build, export, **kw):
        return Impl("adjlist", key, label, lib, setup=graph_of(build), run=export,
                    check=lambda lists, _: lists_summary(lists), **kw)

    return [
        row("tessarin", "tessarin g.nodes", "tessarin", tessarin_build, lambda g: g.nodes),
        row("igraph", "igraph get_adjlist(mode='out')", "igraph", igraph_build,
            lambda g: g.get_adjlist(mode="out")),
        row("rustworkx", "rustworkx list(successor_indices(i))", "rustworkx", rustworkx_build,
            lambda g: [list(g.successor_indices(i)) for i in range(g.num_nodes())]),
        row("networkit", "networkit list(iterNeighbors(u))", "networkit", networkit_build,
            lambda g: [list(g.iterNeighbors(u)) for u in range(g.numberOfNodes())]),
        row("networkx", "networkx list(successors(i))", "networkx", networkx_build,
            lambda g: [list(g.successors(i)) for i in range(g.number_of_nodes())], slow=True),
        Impl("adjlist", "scipy", "scipy CSR indices.tolist() + slices", "scipy",
             setup=lambda ds: (csr(ds), ds.n), run=csr_lists,
             check=lambda lists, _: lists_summary(lists)),
    ]


def _complete():
    def tessarin(k):
        Graph = tessarin_graph()
        return Graph.fully_connected(k)

    def igraph(k):
        import igraph
        return igraph.Graph.Full(k, directed=True)

    def rustworkx(k):
        import rustworkx
        return rustworkx.generators.directed_complete_graph(k)

    def networkit(k):
        import networkit
        g = networkit.Graph(k, directed=True)
        for u in range(k):
            for v in range(k):
                if u != v:
                    g.addEdge(u, v)
        return g

    def networkx(k):
        import networkx
        return networkx.complete_graph(k, networkx.DiGraph)

    def row(key, label, lib, make, count_edges, **kw):
        return Impl("complete", key, label, lib, setup=lambda ds: ds.complete, run=make,
                    check=lambda g, _: count_edges(g), **kw)

    return [
        row("tessarin", "tessarin Graph.fully_connected", "tessarin", tessarin,
            lambda g: sum(map(len, g.nodes))),
        row("igraph", "igraph Graph.Full(directed=True)", "igraph", igraph, lambda g: g.ecount()),
        row("rustworkx", "rustworkx directed_complete_graph", "rustworkx", rustworkx,
            lambda g: g.num_edges()),
        row("networkit", "networkit addEdge over all pairs", "networkit", networkit,
            lambda g: g.numberOfEdges(), note="no generator: a Python loop of addEdge"),
        row("networkx", "networkx complete_graph(DiGraph)", "networkx", networkx,
            lambda g: g.number_of_edges(), slow=True),
    ]


IMPLS = [*_loaders("load_csv"), *_loaders("load_csv_sparse"), *_builders(), *_build_inputs(),
         *_searches(), *_bounded(), *_exports(), *_rereads(), *_complete()]


def find(workload: str, key: str) -> Impl:
    return next(i for i in IMPLS if i.workload == workload and i.key == key)


def instance(impl: Impl, ds: Dataset) -> Dataset:
    """The data set the row runs on, given the run's."""
    return WORKLOADS[impl.workload].instance(ds)


def units(impl: Impl, ds: Dataset) -> int:
    if impl.workload == "cutoff":
        return ds.calls // impl.calls_div
    return WORKLOADS[impl.workload].units(instance(impl, ds))

