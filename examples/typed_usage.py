"""Every member of Graph used with the types a checker sees; CI runs `mypy --strict` on it.

Run it:          python examples/typed_usage.py
Type-check it:   python -m mypy --strict examples/typed_usage.py
"""
from __future__ import annotations

import pathlib
import tempfile
from typing import NamedTuple

import tessarin

# `_graph` is an attribute of the module, not an importable submodule, so the class is
# reached through the module object; the alias works in annotations too.
Graph = tessarin._graph.Graph


class Edge(NamedTuple):
    source: int
    target: int


def ring(size: int) -> Graph:
    g = Graph(size)
    g.add_edges((i, (i + 1) % size) for i in range(size))
    return g


def out_degrees(g: Graph) -> list[int]:
    adjacency: list[list[int]] = g.nodes
    return [len(successors) for successors in adjacency]


def within(g: Graph, source: int, hops: int | None) -> dict[int, int]:
    return g.single_source_shortest_path_length(source, cutoff=hops)


def load(text: str, size: int) -> Graph:
    with tempfile.TemporaryDirectory() as scratch:
        path = pathlib.Path(scratch) / "edges.csv"
        path.write_text(text)
        return Graph.from_csv(str(path), size, delimiter=",")


def mistakes_a_checker_reports(g: Graph) -> None:
    """Never called: each line fails at run time, and mypy reports it before that.

    With --strict an ignore that is no longer needed is an error itself, so these lines
    keep the stubs as strict as the module.
    """
    g.size = 10  # type: ignore[misc]  # read-only
    g.add_edge(0, 1.5)  # type: ignore[arg-type]  # ids are integers
    g.add_edges([[0, 1]])  # type: ignore[list-item]  # pairs are tuples
    Graph.from_csv(pathlib.Path("edges.csv"), 3, ",")  # type: ignore[arg-type]  # str paths
    g.single_source_shortest_path_length(0, 1, 2)  # type: ignore[call-arg]


def main() -> None:
    g = ring(5)
    g.add_edge(0, 2)
    g.add_edges([Edge(3, 0), Edge(source=4, target=2)])
    size: int = g.size
    print(f"ring of {size} nodes, out-degrees {out_degrees(g)}")
    print(f"within 1 hop of 0: {sorted(within(g, 0, 1))}")
    print(f"hops from 0: {dict(sorted(within(g, 0, None).items()))}")

    complete: Graph = Graph.fully_connected(4)
    print(f"complete graph of 4 nodes: {complete.nodes}")

    loaded = load("0,1\n1,2\n2,0\n", 3)
    print(f"loaded cycle: {loaded.nodes}")


if __name__ == "__main__":
    main()
