"""Load a small edge list shipped beside this script and print hop distances from a node.

Run from anywhere:  python examples/hop_distances.py [SOURCE] [CUTOFF]
"""
import pathlib
import sys
import time

import tessarin

Graph = tessarin._graph.Graph

EDGE_LIST = pathlib.Path(__file__).with_name("data") / "metro.csv"
STATIONS = 24


def main() -> None:
    source = int(sys.argv[1]) if len(sys.argv) > 1 else 0
    cutoff = int(sys.argv[2]) if len(sys.argv) > 2 else None

    started = time.perf_counter()
    graph = Graph.from_csv(str(EDGE_LIST), STATIONS, ",")
    loaded = time.perf_counter()
    distances = graph.single_source_shortest_path_length(source, cutoff)
    searched = time.perf_counter()

    edges = sum(len(successors) for successors in graph.nodes)
    print(f"loaded {EDGE_LIST.name}: {graph.size} nodes, {edges} edges "
          f"in {(loaded - started) * 1e3:.3f} ms")
    bound = "no cutoff" if cutoff is None else f"cutoff {cutoff}"
    print(f"hop distances from node {source} ({bound}), "
          f"{len(distances)} nodes reached in {(searched - loaded) * 1e3:.3f} ms:")
    for node, hops in sorted(distances.items(), key=lambda item: (item[1], item[0])):
        print(f"  node {node:>3}: {hops} hop{'s' if hops != 1 else ''}")


if __name__ == "__main__":
    main()
