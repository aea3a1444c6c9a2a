"""add_edge, add_edges and fully_connected."""
import collections
import itertools

import pytest

from support import (
    NEGATIVE_UNSIGNED,
    TOO_BIG_UNSIGNED,
    Graph,
    Index,
    graph_with,
    index_refusal,
    reference_distances,
)

Edge = collections.namedtuple("Edge", "source target")


def range_message(node, size):
    return f"Node with id {node} does not fit in Graph of size {size}."


# ---------------------------------------------------------------- add_edge


@pytest.mark.parametrize(
    "size, edges, expected",
    [
        (1, [(0, 0)], [[0]]),
        (3, [(2, 2)], [[], [], [2]]),
        (2, [(0, 1), (0, 1)], [[1, 1], []]),
        (3, [(0, 2), (0, 1)], [[2, 1], [], []]),  # insertion order, no sorting
        (3, [(0, 1), (1, 0), (2, 0)], [[1], [0], [0]]),
    ],
)
def test_add_edge_appends_to_the_source_list_only(size, edges, expected):
    g = Graph(size)
    for a, b in edges:
        assert g.add_edge(a, b) is None
    assert g.nodes == expected


@pytest.mark.parametrize(
    "size, n1, n2, larger",
    [
        (0, 0, 0, 0),
        (3, 1, 5, 5),
        (3, 5, 1, 5),
        (3, 4, 7, 7),
        (3, 3, 3, 3),
        (3, 2**64 - 1, 0, 2**64 - 1),
    ],
)
def test_add_edge_out_of_range_names_the_larger_id(size, n1, n2, larger):
    g = graph_with(size, [(0, 0)] if size else [])
    before = g.nodes
    with pytest.raises(AttributeError) as info:
        g.add_edge(n1, n2)
    assert type(info.value) is AttributeError
    assert str(info.value) == range_message(larger, size)
    assert g.nodes == before
    if size:
        g.add_edge(0, size - 1)
        assert g.nodes[0] == [0, size - 1]


# ---------------------------------------------------------------- add_edges


def _set_edges():
    return {(0, 1), (1, 2), (2, 0), (0, 2)}


class EdgeIterator:
    """A hand-written iterator, not a generator."""

    def __init__(self, items):
        self.items = list(items)

    def __iter__(self):
        return self

    def __next__(self):
        if not self.items:
            raise StopIteration
        return self.items.pop(0)


ITERABLES = {
    "list": lambda: [(0, 1), (1, 2), (0, 1)],
    "tuple": lambda: ((0, 1), (1, 2), (0, 1)),
    "generator": lambda: ((a, b) for a, b in [(0, 1), (1, 2), (0, 1)]),
    "iterator class": lambda: EdgeIterator([(0, 1), (1, 2), (0, 1)]),
    "zip": lambda: zip([0, 1, 0], [1, 2, 1]),
    "named tuples": lambda: [Edge(0, 1), Edge(1, 2), Edge(source=0, target=1)],
    "dict keys": lambda: dict.fromkeys([(0, 1), (1, 2), (2, 2)]),
    "dict keys view": lambda: dict.fromkeys([(0, 1), (1, 2), (2, 2)]).keys(),
    "set": _set_edges,
    "index objects": lambda: [(Index(0), Index(1)), (True, 2)],
    "empty": lambda: [],
}


@pytest.mark.parametrize("make", ITERABLES.values(), ids=ITERABLES.keys())
def test_add_edges_accepts_any_iterable_of_pairs(make):
    # the expectation is built by feeding the same items one at a time through add_edge
    expected = Graph(3)
    for a, b in make():
        expected.add_edge(a, b)
    g = Graph(3)
    assert g.add_edges(make()) is None
    assert g.nodes == expected.nodes


def test_add_edges_asks_no_length_of_a_class_of_its_own():
    # A sequence class iterates through the interpreter's own iterator, whose length hint
    # would call __len__: neither run nor swallowed.
    calls = []

    class Seq:
        def __len__(self):
            calls.append("__len__")
            raise KeyboardInterrupt

        def __getitem__(self, i):
            if i >= 3:
                raise IndexError
            return (0, i)

    g = Graph(3)
    g.add_edges(Seq())
    assert g.nodes == [[0, 1, 2], [], []]
    assert calls == []


def test_add_edges_appends_after_existing_edges():
    g = graph_with(3, [(0, 2)])
    g.add_edges([(0, 1), (1, 2), (0, 1)])
    g.add_edges(iter([(0, 0)]))
    assert g.nodes == [[2, 1, 1, 0], [2], []]


class BadRepr:
    def __init__(self, error=ValueError):
        self.error = error

    def __repr__(self):
        raise self.error("no repr")


class SurrogateRepr:
    def __repr__(self):
        return "x\ud800y"


class BadStrError(Exception):
    error = ValueError

    def __str__(self):
        raise self.error("no str")


class MemoryStrError(BadStrError):
    error = MemoryError


class GraphError(Exception):
    pass


def _then_raise(exc):
    def edges():
        yield (0, 1)
        raise exc

    return edges()


ITEM_FAILURES = [
    # (items, message, lists afterwards on a 3-node graph)
    ([(0, 1), (0, 1, 2), (1, 2)], "ValueError: Expected tuple of length 2, but got tuple of length 3.", [[1], [], []]),
    ([(0,)], "ValueError: Expected tuple of length 2, but got tuple of length 1.", [[], [], []]),
    ([()], "ValueError: Expected tuple of length 2, but got tuple of length 0.", [[], [], []]),
    ([(0, 1), (7, 0), (1, 2)], range_message(7, 3), [[1], [], []]),
    ([(2, 0), (0, 3)], range_message(3, 3), [[], [], [0]]),
    ([(0, 1), [0, 1]], "TypeError: Can't convert [0, 1] to PyTuple", [[1], [], []]),
    ([None], "TypeError: Can't convert None to PyTuple", [[], [], []]),
    ("ab", "TypeError: Can't convert 'a' to PyTuple", [[], [], []]),
    ([{0: 1}], "TypeError: Can't convert {0: 1} to PyTuple", [[], [], []]),
    # repr() failing falls back to the type's name; lone surrogates become U+FFFD
    ([BadRepr()], "TypeError: Can't convert BadRepr to PyTuple", [[], [], []]),
    ([BadRepr(MemoryError)], "TypeError: Can't convert BadRepr to PyTuple", [[], [], []]),
    ([SurrogateRepr()], "TypeError: Can't convert x\ufffd\ufffd\ufffdy to PyTuple", [[], [], []]),
    ([(0, 1.5)], "TypeError: " + index_refusal(1.5), [[], [], []]),
    ([(1, 2), (-1, 0)], "OverflowError: " + NEGATIVE_UNSIGNED, [[], [2], []]),
    ([(0, 2**64)], "OverflowError: " + TOO_BIG_UNSIGNED, [[], [], []]),
    ([(0, Index(1, lambda: 1 / 0))], "ZeroDivisionError: division by zero", [[], [], []]),
    (lambda: _then_raise(GraphError("broken stream")), "GraphError: broken stream", [[1], [], []]),
    (lambda: _then_raise(KeyError("k")), "KeyError: 'k'", [[1], [], []]),
    (lambda: _then_raise(GraphError()), "GraphError: ", [[1], [], []]),
    (lambda: _then_raise(BadStrError("x")), "BadStrError: <exception str() failed>", [[1], [], []]),
    (lambda: _then_raise(MemoryStrError("x")), "MemoryStrError: <exception str() failed>", [[1], [], []]),
]


@pytest.mark.parametrize("items, message, expected", ITEM_FAILURES, ids=[m for _, m, _ in ITEM_FAILURES])
def test_add_edges_failures_are_attribute_errors_and_keep_earlier_edges(items, message, expected):
    g = Graph(3)
    with pytest.raises(AttributeError) as info:
        g.add_edges(items() if callable(items) else items)
    assert type(info.value) is AttributeError
    assert str(info.value) == message
    assert info.value.args == (message,)
    # only text crosses over: the original exception is neither the cause nor the context
    assert info.value.__cause__ is None and info.value.__context__ is None
    assert g.nodes == expected
    g.add_edges([(2, 1)])
    assert g.nodes[2] == expected[2] + [1]


class CountingIterator(EdgeIterator):
    def __init__(self, items):
        super().__init__(items)
        self.requests = 0

    def __next__(self):
        self.requests += 1
        return super().__next__()


@pytest.mark.parametrize(
    "items, drawn",
    [
        ([(0, 1), (5, 0), (1, 2), (2, 0)], 2),
        ([(0, 1), (1, 2), [2, 0], (2, 0)], 3),
        ([(0, 1, 2), (1, 2)], 1),
    ],
)
def test_add_edges_stops_drawing_after_a_failure(items, drawn):
    it = CountingIterator(items)
    with pytest.raises(AttributeError):
        Graph(3).add_edges(it)
    assert it.requests == drawn


def test_add_edges_never_resumes_a_generator_after_a_failure():
    resumed = []

    def edges():
        yield (0, 1)
        yield (0, 9)
        resumed.append(True)
        yield (1, 2)

    gen = edges()
    g = Graph(3)
    with pytest.raises(AttributeError, match="Node with id 9"):
        g.add_edges(gen)
    assert resumed == []
    assert g.nodes == [[1], [], []]
    assert next(gen) == (1, 2)  # the generator is still suspended, not closed


class FailingIter:
    def __iter__(self):
        raise ValueError("cannot iterate")


@pytest.mark.parametrize(
    "edges, exc_type",
    [(5, TypeError), (None, TypeError), (Graph, TypeError), (FailingIter(), ValueError)],
    ids=repr,
)
def test_add_edges_of_a_non_iterable_keeps_the_interpreters_exception(edges, exc_type):
    g = graph_with(3, [(0, 1)])
    with pytest.raises(BaseException) as info:
        g.add_edges(edges)
    assert type(info.value) is exc_type
    try:
        iter(edges)
    except exc_type as expected:
        assert str(info.value) == str(expected)
    assert g.nodes == [[1], [], []]


# Long inputs are stored in batches, and on a graph that has edges a stream first goes edge
# by edge: a failure anywhere, in any kind of input, before or after batching starts, must
# keep exactly the items before it, in order.
FAILURE_POSITIONS = [0, 1, 2, 3, 100, 2**17]


def _generated(items, raise_at=None):
    for i, item in enumerate(items):
        if i == raise_at:
            raise KeyError("stream broke")
        yield item


# (how the items are handed over, given them and the failing position; the item put at
# that position; the message)
LONG_INPUT_FAILURES = [
    *[(lambda items, _, kind=kind: kind(items), (3, 9), "Node with id 9 does not fit in Graph of size 7.")
      for kind in (list, tuple, iter, _generated)],
    *[(lambda items, _, kind=kind: kind(items), [1, 2], "TypeError: Can't convert [1, 2] to PyTuple")
      for kind in (list, tuple, iter)],
    (_generated, None, "KeyError: 'stream broke'"),
]


def _expected_after(first_edges, items):
    expected = [[] for _ in range(7)]
    for a, b in [*first_edges, *items]:
        expected[a].append(b)
    return expected


@pytest.mark.parametrize("bad_at", FAILURE_POSITIONS)
@pytest.mark.parametrize("hand_over, bad_item, message", LONG_INPUT_FAILURES)
def test_add_edges_keeps_exactly_the_edges_before_a_failure(hand_over, bad_item, message, bad_at):
    items = [(i % 7, (i * 3) % 7) for i in range(2**17 + 8)]
    if bad_item is not None:
        items[bad_at] = bad_item
    g = graph_with(7, [(6, 5)])
    with pytest.raises(AttributeError) as info:
        g.add_edges(hand_over(items, bad_at))
    assert str(info.value) == message
    assert g.nodes == _expected_after([(6, 5)], items[:bad_at])


@pytest.mark.parametrize("hand_over", [list, _generated])
def test_add_edges_keeps_exactly_the_edges_before_a_failure_after_a_merge(hand_over):
    # 2**22 edges fill the first batch of a stream: it is merged before the failing item
    first = 2**22
    items = [(i % 7, (i * 3) % 7) for i in range(first + 3)]
    items[first + 1] = (2, 7)
    g = Graph(7)
    with pytest.raises(AttributeError, match="Node with id 7 does not fit"):
        g.add_edges(hand_over(items))
    assert g.nodes == _expected_after([], items[: first + 1])


def test_add_edges_in_every_order_of_calls_matches_appending_one_by_one():
    # Short and long calls, single edges and loads, on graphs of every fill: lists grow
    # in place, move, get compacted and merged, and always read back in insertion order.
    import random

    rng = random.Random(5)
    size = 3000
    g = Graph(size)
    model = [[] for _ in range(size)]
    for step in range(60):
        count = rng.choice([1, 5, 300, 5000, 70_000, 200_000])
        hubby = step % 3 == 0  # some calls pile onto a few nodes
        edges = [(rng.randrange(4) if hubby else rng.randrange(size), rng.randrange(size))
                 for _ in range(count)]
        how = rng.choice(["add_edges", "generator", "add_edge"]) if count < 10_000 else "add_edges"
        if how == "add_edge":
            for a, b in edges:
                g.add_edge(a, b)
        elif how == "generator":
            g.add_edges(e for e in edges)
        else:
            g.add_edges(edges)
        for a, b in edges:
            model[a].append(b)
        if step % 10 == 9:
            assert g.nodes == model
    assert g.nodes == model
    assert g.single_source_shortest_path_length(0) == reference_distances(model, 0)


def test_a_loaded_graph_takes_more_edges(tmp_path):
    path = tmp_path / "edges.csv"
    path.write_text("".join(f"{i % 50},{(i * 7) % 50}\n" for i in range(5000)))
    g = Graph.from_csv(str(path), 50, ",")
    model = g.nodes
    g.add_edge(3, 4)
    g.add_edges([(0, 1)] * 3 + [(49, 0)])
    g.add_edges((i % 50, 0) for i in range(100_000))
    model[3].append(4)
    model[0] += [1] * 3
    model[49].append(0)
    for i in range(100_000):
        model[i % 50].append(0)
    assert g.nodes == model


@pytest.mark.parametrize(
    "call",
    [
        lambda g: g.add_edge(0, 2**32),
        lambda g: g.add_edge(2**32 + 1, 0),
        lambda g: g.add_edges([(0, 1), (2**32 + 2, 0)]),
        lambda g: g.add_edges(iter([(0, 1), (0, 2**32 + 3)])),
        lambda g: g.add_edges([(0, 1)] * 70_000 + [(2**32 + 2, 0)]),
    ],
)
def test_ids_beyond_32_bits_are_refused_whole_not_truncated(call):
    # a graph this small stores 32-bit ids; 2**32 + 1 cut to 32 bits would be node 1
    g = Graph(5)
    with pytest.raises(AttributeError, match=r"Node with id 42949672\d\d does not fit in Graph of size 5\."):
        call(g)
    assert all(b < 5 for succ in g.nodes for b in succ)


def test_add_edges_from_a_list_mixes_plain_and_converted_items_in_order():
    items = [(i % 5, Index(i % 3)) if i % 97 == 0 else (i % 5, i % 3) for i in range(2000)]
    items[700] = Edge(4, 4)
    g = Graph(5)
    g.add_edges(items)
    expected = [[] for _ in range(5)]
    for a, b in items:
        expected[a].append(int(b))
    assert g.nodes == expected


def test_add_edges_sees_a_list_grow_and_shrink_while_it_is_consumed():
    # like a for loop over the list: items appended by a conversion are drawn too,
    # and the walk stops at the list's current end
    items = [(0, 1)] * 300
    grow = Index(2, hook=lambda: items.extend([(2, 0)] * 3))
    items.append((1, grow))
    items.extend([(0, 2)] * 300)
    g = Graph(3)
    g.add_edges(items)
    assert g.nodes == [[1] * 300 + [2] * 300, [2], [0] * 3]

    items = [(0, 1)] * 300 + [(1, Index(2, hook=lambda: items.clear()))] + [(0, 2)] * 10
    g = Graph(3)
    g.add_edges(items)
    assert g.nodes == [[1] * 300, [2], []]


def test_add_edges_releases_each_item_once_applied():
    # items must not pile up for the duration of the call: a stream of any length
    # has to run in constant memory beyond the graph itself
    released = []

    class RecordedEdge(tuple):
        def __del__(self):
            released.append(tuple(self))

    released_before_draw = []

    def edges():
        for i in range(4):
            released_before_draw.append(list(released))
            yield RecordedEdge((i % 3, (i + 1) % 3))  # no reference kept here

    g = Graph(3)
    g.add_edges(edges())
    assert released_before_draw == [[], [(0, 1)], [(0, 1), (1, 2)], [(0, 1), (1, 2), (2, 0)]]
    assert released == [(0, 1), (1, 2), (2, 0), (0, 1)]
    assert g.nodes == [[1, 1], [2], [0]]


def test_add_edges_handles_a_long_stream():
    g = Graph(4)
    g.add_edges(itertools.islice(itertools.cycle([(0, 1), (1, 2), (2, 3), (3, 0)]), 200_000))
    assert [len(succ) for succ in g.nodes] == [50_000] * 4
    assert g.nodes[3][:3] == [0, 0, 0]


# ---------------------------------------------------------------- fully_connected


@pytest.mark.parametrize(
    "size, expected",
    [(0, []), (1, [[]]), (2, [[1], [0]]), (3, [[1, 2], [0, 2], [0, 1]])],
)
def test_fully_connected_small(size, expected):
    g = Graph.fully_connected(size)
    assert type(g) is Graph
    assert g.size == size
    assert g.nodes == expected


def test_fully_connected_lists_every_other_node_in_order():
    n = 60
    g = Graph.fully_connected(Index(n))
    assert g.nodes == [[j for j in range(n) if j != i] for i in range(n)]


def test_fully_connected_through_an_instance_returns_a_new_plain_graph():
    g = graph_with(2, [(0, 0)])
    h = g.fully_connected(3)
    assert type(h) is Graph and h is not g
    assert h.nodes == [[1, 2], [0, 2], [0, 1]]
    assert g.nodes == [[0], []]
    h.add_edge(0, 0)
    assert g.nodes == [[0], []]


def test_fully_connected_graph_accepts_more_edges():
    g = Graph.fully_connected(size=2)
    g.add_edges([(0, 1), (1, 1)])
    assert g.nodes == [[1, 1], [0, 1]]
