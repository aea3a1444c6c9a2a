"""What a call returns belongs to the caller alone, and what it takes from an iterable is
released by the time it returns."""
import sys
import weakref

import pytest

from support import Graph, graph_with


class Witness:
    pass


@pytest.mark.parametrize(
    "read",
    [
        lambda g: g.nodes,
        lambda g: g.single_source_shortest_path_length(0),
        lambda g: g.fully_connected(3),
        lambda g: Graph(3),
    ],
)
def test_results_are_owned_by_the_caller_alone(read):
    g = graph_with(3, [(0, 1), (1, 2)])
    result = read(g)
    # Held the same way as a new object that nothing else refers to: compared with it, not
    # with a fixed number, since what sys.getrefcount adds of its own call differs between
    # interpreters (3.14 takes no reference to its argument).
    alone = Witness()
    assert sys.getrefcount(result) == sys.getrefcount(alone)
    if isinstance(result, list):
        # each inner list referred to by the outer one alone
        held = [Witness() for _ in result]
        assert [sys.getrefcount(inner) for inner in result] == [sys.getrefcount(w) for w in held]


def test_failed_stream_is_released_with_its_exception():
    refs = []

    class StreamError(Exception):
        def __init__(self, message):
            super().__init__(message)
            refs.append(weakref.ref(self))

    def edges():
        # Lives in the generator's frame, which the exception's traceback holds.
        witness = Witness()
        refs.append(weakref.ref(witness))
        yield (0, 1)
        # Raised without a name: held in a local, the exception would form a cycle with its
        # traceback and this frame, which only a collection frees. That is so after a plain
        # `for` loop too, and after this call from 3.12 on, where the interpreter always
        # attaches the traceback to the exception.
        raise StreamError("stream broke")

    g = Graph(2)
    with pytest.raises(AttributeError, match="^StreamError: stream broke$"):
        g.add_edges(edges())
    assert [ref() for ref in refs] == [None, None]
    assert g.nodes == [[1], []]


def test_items_released_when_add_edges_fails_midway():
    released = []

    class RecordedEdge(tuple):
        def __del__(self):
            released.append(tuple(self))

    def edges():
        yield RecordedEdge((0, 1))
        yield RecordedEdge((0, 1, 2))
        yield RecordedEdge((1, 0))

    with pytest.raises(AttributeError):
        Graph(2).add_edges(edges())
    assert released == [(0, 1), (0, 1, 2)]
