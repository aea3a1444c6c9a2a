"""Breadth-first hop distances from one source."""
import random

import pytest

from support import Graph, Index, graph_with, reference_distances

PATH = [(0, 1), (1, 2), (2, 3)]
CYCLE = [(0, 1), (1, 2), (2, 0)]
DIAMOND = [(0, 1), (1, 2), (0, 2)]  # the direct edge is found after the longer way round


@pytest.mark.parametrize(
    "size, edges, source, cutoff, expected",
    [
        (4, PATH, 0, None, {0: 0, 1: 1, 2: 2, 3: 3}),
        (4, PATH, 0, 2, {0: 0, 1: 1, 2: 2}),
        (4, PATH, 0, 0, {0: 0}),
        (4, PATH, 0, 1, {0: 0, 1: 1}),
        (4, PATH, 0, 3, {0: 0, 1: 1, 2: 2, 3: 3}),
        (4, PATH, 0, 4294967295, {0: 0, 1: 1, 2: 2, 3: 3}),
        (4, PATH, 1, None, {1: 0, 2: 1, 3: 2}),
        (4, PATH, 3, None, {3: 0}),
        (2, [(0, 1)], 1, None, {1: 0}),  # edges are followed in their stored direction only
        (3, CYCLE, 0, None, {0: 0, 1: 1, 2: 2}),
        (3, CYCLE, 2, None, {2: 0, 0: 1, 1: 2}),
        (3, DIAMOND, 0, None, {0: 0, 1: 1, 2: 1}),
        (3, [(0, 0), (0, 1), (0, 1), (1, 1)], 0, None, {0: 0, 1: 1}),
        (5, [], 4, None, {4: 0}),
        (5, [(0, 1), (2, 3), (3, 4)], 0, None, {0: 0, 1: 1}),
        # a wide graph: the cutoff stops the search between levels
        (7, [(0, 1), (0, 2), (1, 3), (2, 4), (3, 5), (4, 6)], 0, 2, {0: 0, 1: 1, 2: 1, 3: 2, 4: 2}),
    ],
)
def test_worked_examples(size, edges, source, cutoff, expected):
    g = graph_with(size, edges)
    result = g.single_source_shortest_path_length(source, cutoff)
    assert result == expected
    assert all(type(k) is int and type(v) is int for k, v in result.items())
    if cutoff is None:
        assert g.single_source_shortest_path_length(source) == expected
        assert g.single_source_shortest_path_length(cutoff=None, source=source) == expected


def test_every_call_returns_a_new_dict_detached_from_the_graph():
    g = graph_with(3, [(0, 1)])
    first = g.single_source_shortest_path_length(0)
    second = g.single_source_shortest_path_length(0)
    assert first == second == {0: 0, 1: 1}
    assert first is not second
    first[2] = 5
    g.add_edge(1, 2)
    assert second == {0: 0, 1: 1}
    assert g.single_source_shortest_path_length(0) == {0: 0, 1: 1, 2: 2}


@pytest.mark.parametrize("source", [3, 5, 2**64 - 1])
def test_source_outside_the_graph_with_cutoff_zero(source):
    assert graph_with(3, CYCLE).single_source_shortest_path_length(source, 0) == {source: 0}


@pytest.mark.parametrize("cutoff", [None, 1, 4294967295])
def test_source_outside_the_graph_faults_and_the_graph_survives(panic_exception, cutoff):
    g = graph_with(3, [(0, 1)])
    with pytest.raises(panic_exception) as info:
        g.single_source_shortest_path_length(5, cutoff)
    assert str(info.value) == "index out of bounds: the len is 3 but the index is 5"
    g.add_edge(1, 2)
    assert g.nodes == [[1], [2], []]
    assert g.single_source_shortest_path_length(0) == {0: 0, 1: 1, 2: 2}


def test_index_that_writes_the_graph_during_conversion_meets_the_shared_borrow():
    g = graph_with(3, [(0, 1)])
    seen = []

    def write():
        try:
            g.add_edge(1, 2)
        except RuntimeError as exc:
            seen.append(str(exc))

    assert g.single_source_shortest_path_length(Index(0, write)) == {0: 0, 1: 1}
    assert seen == ["Already borrowed"]
    g.add_edge(1, 2)
    assert g.single_source_shortest_path_length(0) == {0: 0, 1: 1, 2: 2}


@pytest.mark.parametrize("size, edge_count", [(1, 3), (8, 10), (40, 60), (200, 400), (500, 3000)])
def test_matches_reference_search_on_random_graphs(size, edge_count):
    rng = random.Random(size * 7919 + edge_count)
    edges = [(rng.randrange(size), rng.randrange(size)) for _ in range(edge_count)]
    g = Graph(size)
    g.add_edges(edges)
    adjacency = g.nodes
    for source in rng.sample(range(size), min(size, 12)):
        for cutoff in (None, 0, 1, 2, 3, 5):
            assert g.single_source_shortest_path_length(source, cutoff) == reference_distances(
                adjacency, source, cutoff
            ), (source, cutoff)


def test_many_short_searches_on_one_graph_stay_independent():
    # repeated searches must not see state left over by earlier ones
    rng = random.Random(42)
    size = 2000
    g = Graph(size)
    g.add_edges((rng.randrange(size), rng.randrange(size)) for _ in range(6000))
    adjacency = g.nodes
    for _ in range(300):
        source = rng.randrange(size)
        cutoff = rng.choice([None, 1, 2])
        assert g.single_source_shortest_path_length(source, cutoff) == reference_distances(
            adjacency, source, cutoff
        )


def test_searches_over_many_pages_of_visited_state_stay_exact():
    # Nodes far apart keep their visited bits and hop counts on separate pages, which a
    # search writes only where it reaches; searches reaching most of the graph and a few
    # nodes of it alternate, each leaving the state clean for the next.
    rng = random.Random(7)
    size = 1 << 18
    hubs = rng.sample(range(size), 64)
    g = Graph(size)
    g.add_edges((rng.choice(hubs), rng.randrange(size)) for _ in range(300_000))
    g.add_edges((rng.randrange(size), rng.choice(hubs)) for _ in range(2_000))
    adjacency = g.nodes
    for source, cutoff in [(hubs[0], None), (hubs[1], 1), (hubs[2], 2), (rng.randrange(size), 1),
                           (hubs[3], None), (size - 1, None), (hubs[4], 1)]:
        assert g.single_source_shortest_path_length(source, cutoff) == reference_distances(
            adjacency, source, cutoff
        ), (source, cutoff)
