"""Constructor, getters, argument binding, conversions and the per-instance borrow."""
import pytest

from support import (
    INTERNAL_RANGE_MESSAGE,
    NEGATIVE_UNSIGNED,
    TOO_BIG_SIGNED,
    TOO_BIG_UNSIGNED,
    Graph,
    Index,
    call_with_dict,
    failing,
    graph_with,
    index_refusal,
)

SEARCH = "single_source_shortest_path_length"


# ---------------------------------------------------------------- constructor and getters


@pytest.mark.parametrize(
    "make, size",
    [
        (lambda: Graph(), 0),
        (lambda: Graph(size=0), 0),
        (lambda: Graph(3), 3),
        (lambda: Graph(size=2), 2),
        (lambda: Graph(True), 1),
        (lambda: Graph(Index(4)), 4),
        (lambda: Graph.__new__(Graph, 2), 2),
    ],
)
def test_constructor_builds_empty_graph(make, size):
    g = make()
    assert type(g) is Graph
    assert g.size == size
    assert g.nodes == [[] for _ in range(size)]


def test_nodes_is_a_new_list_on_every_read():
    g = graph_with(2, [(0, 1), (0, 1)])
    first = g.nodes
    assert first == [[1, 1], []]
    assert all(type(v) is int for v in first[0])
    first[0].append(7)
    first.append([9])
    second = g.nodes
    assert second == [[1, 1], []]
    assert second is not first and second[0] is not first[0]


@pytest.mark.parametrize("attr", ["size", "nodes"])
def test_getters_are_read_only(attr):
    g = graph_with(2, [(0, 1)])
    with pytest.raises(AttributeError):
        setattr(g, attr, 5)
    with pytest.raises(AttributeError):
        delattr(g, attr)
    assert g.size == 2 and g.nodes == [[1], []]


# ---------------------------------------------------------------- binding messages


def _call(member, *args, **kwargs):
    """Call `member` on a fresh 3-node graph (or on the class for the constructor)."""

    def run():
        if member == "__new__":
            return Graph(*args, **kwargs)
        if member == "fully_connected":
            return Graph.fully_connected(*args, **kwargs)
        return getattr(Graph(3), member)(*args, **kwargs)

    return run


def _msg(member, text):
    return f"ZiZirer.{member}() {text}"


BINDING_CASES = [
    (_call("add_edge", 1), _msg("add_edge", "missing required positional argument: n2")),
    (_call("add_edge", n2=1), _msg("add_edge", "missing required positional argument: n1")),
    (_call("add_edge"), _msg("add_edge", "missing required positional argument: n1")),
    (_call("add_edge", 1, n1=2), _msg("add_edge", "got multiple values for argument: n1")),
    (_call("add_edge", 1, n2=0, n1=2), _msg("add_edge", "got multiple values for argument: n1")),
    (_call("add_edge", 0, 1, weight=3), _msg("add_edge", "got an unexpected keyword argument: weight")),
    (_call("add_edge", 0, 1, b=1, a=2), _msg("add_edge", "got an unexpected keyword argument: b")),
    (_call("add_edge", 0, 1, 2), _msg("add_edge", "takes at most 2 positional arguments (3 given)")),
    # an unexpected keyword is reported before surplus positionals
    (_call("add_edge", 0, 1, 2, x=1), _msg("add_edge", "got an unexpected keyword argument: x")),
    # the earliest parameter decides: a missing n1 beats the unknown keyword
    (_call("add_edge", n2=0, zz=1), _msg("add_edge", "missing required positional argument: n1")),
    # a keyword whose lookup raises an Exception is not found
    (lambda: Graph(3).add_edge(0, **{failing(str, "__eq__", ValueError, "n2"): 1}),
     _msg("add_edge", "missing required positional argument: n2")),
    (_call("add_edges"), _msg("add_edges", "missing required positional argument: edges")),
    (_call("add_edges", [], []), _msg("add_edges", "takes at most 1 positional argument (2 given)")),
    (_call("add_edges", [], edges=[]), _msg("add_edges", "got multiple values for argument: edges")),
    (_call("__new__", 1, 2), _msg("__new__", "takes at most 1 positional argument (2 given)")),
    (_call("__new__", 1, 2, 3), _msg("__new__", "takes at most 1 positional argument (3 given)")),
    (_call("__new__", nodes=2), _msg("__new__", "got an unexpected keyword argument: nodes")),
    (_call("__new__", 1, size=2), _msg("__new__", "got multiple values for argument: size")),
    (_call("fully_connected"), _msg("fully_connected", "missing required positional argument: size")),
    (_call("fully_connected", 1, 2), _msg("fully_connected", "takes at most 1 positional argument (2 given)")),
    (_call(SEARCH), _msg(SEARCH, "missing required positional argument: source")),
    (_call(SEARCH, cutoff=1), _msg(SEARCH, "missing required positional argument: source")),
    (_call(SEARCH, 0, 1, 2), _msg(SEARCH, "takes at most 2 positional arguments (3 given)")),
    (_call(SEARCH, 0, 1, cutoff=2), _msg(SEARCH, "got multiple values for argument: cutoff")),
    (_call(SEARCH, 0, depth=2), _msg(SEARCH, "got an unexpected keyword argument: depth")),
]


@pytest.mark.parametrize("call, message", BINDING_CASES)
def test_binding_failures(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert type(info.value) is TypeError
    assert str(info.value) == message


@pytest.mark.parametrize(
    "member, args, kwargs, expected",
    [
        ("add_edge", (), {"n2": 1, "n1": 0}, [[1], [], []]),
        ("add_edge", (2,), {"n2": 0}, [[], [], [0]]),
        ("add_edges", (), {"edges": [(1, 2)]}, [[], [2], []]),
    ],
)
def test_keywords_bind_in_any_order_and_the_dict_is_left_alone(member, args, kwargs, expected):
    g = Graph(3)
    before = list(kwargs.items())
    assert call_with_dict(getattr(g, member), args, kwargs) is None
    assert g.nodes == expected
    assert list(kwargs.items()) == before


def test_failing_call_leaves_the_keyword_dict_alone():
    g = Graph(3)
    kwargs = {"n1": 0, "n2": 1, "weight": 3}
    with pytest.raises(TypeError, match="unexpected keyword argument: weight"):
        call_with_dict(g.add_edge, (), kwargs)
    assert kwargs == {"n1": 0, "n2": 1, "weight": 3}
    assert list(kwargs) == ["n1", "n2", "weight"]
    assert g.nodes == [[], [], []]


def test_search_keywords_in_either_order():
    g = graph_with(3, [(0, 1), (1, 2)])
    kwargs = {"cutoff": 1, "source": 0}
    assert call_with_dict(getattr(g, SEARCH), (), kwargs) == {0: 0, 1: 1}
    assert kwargs == {"cutoff": 1, "source": 0}


# ---------------------------------------------------------------- conversions


class RaisingIndex:
    def __index__(self):
        raise ValueError("no index today")


class IntWithFloat:
    """Has __int__ and __float__ but no __index__: must be refused."""

    def __int__(self):
        return 1

    def __float__(self):
        return 1.0


NOT_AN_INDEX = [1.0, None, "1", IntWithFloat(), [1]]
# (object, exception type, message) for the node-id conversion
NODE_ID_FAILURES = [
    *[(obj, TypeError, index_refusal(obj)) for obj in NOT_AN_INDEX],
    (-1, OverflowError, NEGATIVE_UNSIGNED),
    (-(2**64), OverflowError, NEGATIVE_UNSIGNED),
    (2**64, OverflowError, TOO_BIG_UNSIGNED),
    (Index(-3), OverflowError, NEGATIVE_UNSIGNED),
    (RaisingIndex(), ValueError, "no index today"),
]

NODE_ID_TARGETS = {
    "Graph(size)": lambda obj: Graph(obj),
    "Graph(size=)": lambda obj: Graph(size=obj),
    "fully_connected": lambda obj: Graph.fully_connected(obj),
    "add_edge n1": lambda obj: Graph(3).add_edge(obj, 0),
    "add_edge n2": lambda obj: Graph(3).add_edge(0, obj),
    "search source": lambda obj: Graph(3).single_source_shortest_path_length(obj),
}


@pytest.mark.parametrize("target", NODE_ID_TARGETS.values(), ids=NODE_ID_TARGETS.keys())
@pytest.mark.parametrize("obj, exc_type, message", NODE_ID_FAILURES, ids=repr)
def test_node_id_conversion_failures(target, obj, exc_type, message):
    with pytest.raises(BaseException) as info:
        target(obj)
    assert type(info.value) is exc_type
    assert str(info.value) == message


def test_node_id_conversion_accepts_bools_and_index_objects():
    g = Graph(3)
    g.add_edge(True, False)
    g.add_edge(Index(2), True)
    g.add_edge(n1=Index(0), n2=2)
    assert g.nodes == [[2], [0], [1]]


def test_node_id_conversion_keeps_the_whole_unsigned_range():
    # a cutoff of 0 never looks the source up, so the largest id comes back unchanged
    assert Graph(1).single_source_shortest_path_length(2**64 - 1, 0) == {2**64 - 1: 0}


@pytest.mark.parametrize(
    "cutoff, exc_type, message",
    [
        (-1, OverflowError, INTERNAL_RANGE_MESSAGE),
        (2**32, OverflowError, INTERNAL_RANGE_MESSAGE),
        (2**63 - 1, OverflowError, INTERNAL_RANGE_MESSAGE),
        (-(2**63), OverflowError, INTERNAL_RANGE_MESSAGE),
        (Index(-5), OverflowError, INTERNAL_RANGE_MESSAGE),
        (2**63, OverflowError, TOO_BIG_SIGNED),
        (-(2**63) - 1, OverflowError, TOO_BIG_SIGNED),
        (1.5, TypeError, index_refusal(1.5)),
        ("2", TypeError, index_refusal("2")),
        (RaisingIndex(), ValueError, "no index today"),
    ],
    ids=repr,
)
def test_bound_conversion_failures(cutoff, exc_type, message):
    g = graph_with(2, [(0, 1)])
    with pytest.raises(BaseException) as info:
        g.single_source_shortest_path_length(0, cutoff)
    assert type(info.value) is exc_type
    assert str(info.value) == message
    assert g.single_source_shortest_path_length(0) == {0: 0, 1: 1}


@pytest.mark.parametrize(
    "call, exc_type, message",
    [
        # n1 is converted before n2, source before cutoff
        (lambda g: g.add_edge(-1, 1.0), OverflowError, NEGATIVE_UNSIGNED),
        (lambda g: g.add_edge(1.0, -1), TypeError, index_refusal(1.0)),
        (lambda g: g.single_source_shortest_path_length(-1, 1.5), OverflowError, NEGATIVE_UNSIGNED),
        (lambda g: g.single_source_shortest_path_length(1.5, -1), TypeError, index_refusal(1.5)),
    ],
)
def test_first_failing_conversion_wins(call, exc_type, message):
    with pytest.raises(exc_type) as info:
        call(Graph(3))
    assert str(info.value) == message


def test_conversions_run_in_parameter_order_and_stop_at_the_first_failure():
    order = []
    g = Graph(3)
    g.single_source_shortest_path_length(
        Index(0, lambda: order.append("source")), Index(1, lambda: order.append("cutoff"))
    )
    assert order == ["source", "cutoff"]
    order.clear()
    with pytest.raises(OverflowError):
        g.add_edge(Index(-1, lambda: order.append("n1")), Index(0, lambda: order.append("n2")))
    assert order == ["n1"]


# ---------------------------------------------------------------- borrow discipline

MUTABLY_BORROWED = "Already mutably borrowed"
BORROWED = "Already borrowed"

READS = {
    "size": lambda g: g.size,
    "nodes": lambda g: g.nodes,
    "search": lambda g: g.single_source_shortest_path_length(0),
}
WRITES = {
    "add_edge": lambda g: g.add_edge(0, 1),
    "add_edges": lambda g: g.add_edges([(0, 1)]),
    # the borrow is taken before the arguments are looked at
    "add_edge without arguments": lambda g: g.add_edge(),
    "add_edges of a non-iterable": lambda g: g.add_edges(5),
}
USES = [(f, MUTABLY_BORROWED) for f in READS.values()] + [(f, BORROWED) for f in WRITES.values()]
USE_IDS = [*READS, *WRITES]


def _attempt(use, g):
    """Run `use(g)` and return the RuntimeError message it raised (None on success)."""
    try:
        use(g)
    except RuntimeError as exc:
        assert type(exc) is RuntimeError
        return str(exc)
    return None


@pytest.mark.parametrize("use, message", USES, ids=USE_IDS)
def test_reentry_during_add_edge_conversion(use, message):
    g = Graph(3)
    seen = []
    g.add_edge(Index(2, lambda: seen.append(_attempt(use, g))), 0)
    assert seen == [message]
    assert g.nodes == [[], [], [0]]


@pytest.mark.parametrize("use, message", USES, ids=USE_IDS)
def test_reentry_from_add_edges_iterable(use, message):
    g = Graph(3)
    seen = []

    def edges():
        yield (0, 1)
        seen.append(_attempt(use, g))
        yield (1, 2)

    g.add_edges(edges())
    assert seen == [message]
    assert g.nodes == [[1], [2], []]


@pytest.mark.parametrize(
    "use, message",
    [(f, None) for f in READS.values()] + [(f, BORROWED) for f in WRITES.values()],
    ids=USE_IDS,
)
def test_reentry_during_search_conversion(use, message):
    # readers combine with the search's own shared borrow; writers are refused
    g = graph_with(3, [(0, 1)])
    seen = []
    result = g.single_source_shortest_path_length(Index(0, lambda: seen.append(_attempt(use, g))))
    assert seen == [message]
    assert result == {0: 0, 1: 1}
    assert g.nodes == [[1], [], []]


@pytest.mark.parametrize("use, message", USES, ids=USE_IDS)
def test_escaping_borrow_error_from_add_edge_conversion(use, message):
    g = graph_with(3, [(1, 2)])
    escaped = []

    def hook():
        try:
            use(g)
        except RuntimeError as exc:
            escaped.append(exc)
            raise

    with pytest.raises(RuntimeError) as info:
        g.add_edge(Index(0, hook), 1)
    assert str(info.value) == message
    assert info.value is escaped[0]  # the conversion's own exception object, not a copy
    assert g.nodes == [[], [2], []]
    g.add_edge(0, 1)
    assert g.nodes == [[1], [2], []]


@pytest.mark.parametrize("use, message", USES, ids=USE_IDS)
def test_escaping_borrow_error_from_add_edges_iterable(use, message):
    g = Graph(3)

    def edges():
        yield (0, 1)
        use(g)
        yield (1, 2)

    with pytest.raises(AttributeError) as info:
        g.add_edges(edges())
    assert str(info.value) == f"RuntimeError: {message}"
    assert g.nodes == [[1], [], []]
    g.add_edges([(2, 0)])
    assert g.nodes == [[1], [], [0]]


@pytest.mark.parametrize("use", WRITES.values(), ids=WRITES.keys())
def test_escaping_borrow_error_from_search_conversion(use):
    g = graph_with(3, [(0, 1)])
    with pytest.raises(RuntimeError) as info:
        g.single_source_shortest_path_length(0, Index(1, lambda: use(g)))
    assert str(info.value) == BORROWED
    assert g.nodes == [[1], [], []]
    g.add_edge(1, 2)
    assert g.single_source_shortest_path_length(0) == {0: 0, 1: 1, 2: 2}


def test_item_conversion_inside_add_edges_meets_the_exclusive_borrow():
    g = Graph(3)
    with pytest.raises(AttributeError) as info:
        g.add_edges([(0, 1), (Index(1, lambda: g.size), 2)])
    assert str(info.value) == f"RuntimeError: {MUTABLY_BORROWED}"
    assert g.nodes == [[1], [], []]


def test_other_graphs_and_builders_work_inside_a_borrow():
    g, other = Graph(3), Graph(2)
    made = []

    def edges():
        yield (0, 1)
        other.add_edge(0, 1)
        made.append(other.single_source_shortest_path_length(0))
        made.append(Graph(2).size)
        # the class method takes no borrow, even when reached through the borrowed instance
        made.append(g.fully_connected(2).nodes)
        yield (1, 2)

    g.add_edges(edges())
    assert made == [{0: 0, 1: 1}, 2, [[1], [0]]]
    assert other.nodes == [[1], []]
    assert g.nodes == [[1], [2], []]
