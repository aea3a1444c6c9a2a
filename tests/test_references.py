"""Calls neither leak nor steal references to their arguments, on success or failure."""
import sys
import weakref

import pytest

from support import Graph, Index, call_with_dict, graph_with, refcounts


def own_int(n):
    """A new int object: small ints are shared, so their counts move on their own."""
    value = int(str(n))
    assert -5 <= n <= 256 or sys.getrefcount(value) == 2
    return value


def assert_counts_kept(objects, call, expected_exception=None):
    before = refcounts(objects)
    try:
        call()
    except BaseException as exc:
        assert expected_exception is not None and isinstance(exc, expected_exception), repr(exc)
    else:
        assert expected_exception is None
    assert refcounts(objects) == before


class Pair(tuple):
    pass


@pytest.fixture
def g():
    return Graph(1000)


def _cases():
    a, b, far = own_int(300), own_int(400), own_int(5000)
    neg, huge, max_id = own_int(-300), own_int(2**70), own_int(2**64 - 1)
    idx = Index(own_int(301))
    bad_idx = Index(own_int(-301))
    items = [(own_int(300), own_int(301)), Pair((own_int(302), own_int(303))), (own_int(304), idx)]
    bad_tail = [(own_int(305), own_int(306)), [own_int(307), own_int(308)], (own_int(309), own_int(310))]
    long_item = [(own_int(311), own_int(312), own_int(313))]
    out_of_range = [(own_int(314), far)]
    flt = 1.5
    name = "no-such-keyword"

    def failing_stream():
        yield items[0]
        raise ValueError("stream broke")

    return {
        "add_edge": (lambda g: g.add_edge(a, b), [a, b], None),
        "add_edge index": (lambda g: g.add_edge(idx, b), [idx, idx.value, b], None),
        "add_edge out of range": (lambda g: g.add_edge(a, far), [a, far], AttributeError),
        "add_edge negative": (lambda g: g.add_edge(neg, b), [neg, b], OverflowError),
        "add_edge too big": (lambda g: g.add_edge(a, huge), [a, huge], OverflowError),
        "add_edge float": (lambda g: g.add_edge(a, flt), [a, flt], TypeError),
        "add_edge bad index": (lambda g: g.add_edge(bad_idx, a), [bad_idx, bad_idx.value, a], OverflowError),
        "add_edge unbound": (lambda g: g.add_edge(a, b, c=far), [a, b, far], TypeError),
        "add_edges": (lambda g: g.add_edges(items), [items, *items, *items[0], *items[1], idx], None),
        "add_edges bad item": (lambda g: g.add_edges(bad_tail), [bad_tail, *bad_tail, *bad_tail[1]], AttributeError),
        "add_edges long item": (lambda g: g.add_edges(long_item), [long_item, long_item[0], *long_item[0]], AttributeError),
        "add_edges out of range": (lambda g: g.add_edges(out_of_range), [out_of_range[0], far], AttributeError),
        "add_edges stream": (lambda g: g.add_edges(failing_stream()), [items[0], *items[0]], AttributeError),
        "add_edges not iterable": (lambda g: g.add_edges(a), [a], TypeError),
        "search": (lambda g: g.single_source_shortest_path_length(a, b), [a, b], None),
        "search index": (lambda g: g.single_source_shortest_path_length(a, idx), [a, idx, idx.value], None),
        "search bad cutoff": (lambda g: g.single_source_shortest_path_length(a, neg), [a, neg], OverflowError),
        "search huge cutoff": (lambda g: g.single_source_shortest_path_length(a, huge), [a, huge], OverflowError),
        "search fault": (lambda g: g.single_source_shortest_path_length(far, b), [far, b], BaseException),
        "constructor": (lambda g: Graph(a), [a], None),
        "constructor unbound": (lambda g: Graph(a, b), [a, b], TypeError),
        "constructor fault": (lambda g: Graph(max_id), [max_id], BaseException),
        "fully_connected": (lambda g: g.fully_connected(idx), [idx, idx.value], None),
        "fully_connected negative": (lambda g: Graph.fully_connected(neg), [neg], OverflowError),
        "unexpected keyword name": (lambda g: g.add_edge(a, b, **{name: 1}), [name], TypeError),
    }


CASES = _cases()


@pytest.mark.parametrize("call, objects, exc", CASES.values(), ids=CASES.keys())
def test_argument_refcounts_unchanged(g, call, objects, exc):
    # once first, so that whatever is created on first use is in place
    try:
        call(g)
    except BaseException:
        pass
    assert_counts_kept(objects, lambda: call(g), exc)


@pytest.mark.parametrize(
    "member, kwargs, exc",
    [
        ("add_edge", {"n2": own_int(400), "n1": own_int(300)}, None),
        ("add_edge", {"n1": own_int(300), "n2": own_int(5000)}, AttributeError),
        ("add_edge", {"n1": own_int(300), "n2": own_int(400), "extra": own_int(500)}, TypeError),
        ("single_source_shortest_path_length", {"cutoff": own_int(300), "source": own_int(301)}, None),
        ("single_source_shortest_path_length", {"source": own_int(300), "cutoff": own_int(-1)}, OverflowError),
    ],
)
def test_keyword_dict_and_values_refcounts_unchanged(g, member, kwargs, exc):
    method = getattr(g, member)
    objects = [kwargs, *kwargs.values()]
    assert_counts_kept(objects, lambda: call_with_dict(method, (), kwargs), exc)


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
    # one reference from `result`, one from getrefcount's argument
    assert sys.getrefcount(result) == 2
    if isinstance(result, list):
        # the outer list, the loop variable and getrefcount's argument
        assert [sys.getrefcount(inner) for inner in result] == [3] * len(result)


class Witness:
    pass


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
