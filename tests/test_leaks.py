"""Repeated calls of every member, on success and on every failure path, keep neither
references to their arguments (keyword dicts included) nor interpreter memory blocks."""
import gc
import pathlib
import re
import sys

import pytest

from support import Graph, Index, call_with_dict, counts_references, failing, fresh

WARM_UP = 50  # first calls create what is kept for the process: the fault type, caches
ROUNDS = 300
# A leak of one block per call grows the count by ROUNDS; what stays below this is the
# interpreter's own bookkeeping (free lists, method caches) settling.
BLOCK_SLACK = ROUNDS // 10

# Every object whose count is checked is one of its own (see `fresh`): ids far above the ints
# that interpreters share, and a node count just above them where a complete graph is built.
# With a shared or immortal int, a leaked reference to it would go unseen.
FIRST_ID = 10_000
SIZE = FIRST_ID + 100  # of the graph the calls use: every id below FIRST_ID + 100 is in it
BEYOND = 500_000  # an id outside that graph and outside the graphs of FIRST_ID nodes
COMPLETE_SIZE = 1500  # a complete graph of it takes milliseconds


class Reenter(Index):
    """Uses the graph under construction of a call from inside that call's conversion."""

    def __init__(self, value, use, escape):
        super().__init__(value, self._hook)
        self.use, self.escape = use, escape

    def _hook(self):
        try:
            self.use()
        except RuntimeError:
            if self.escape:
                raise


class Pair(tuple):
    """Items may be tuple subclasses, named tuples for one."""


class Boom(Exception):
    pass


class Halt(BaseException):
    """A request to stop, which every call passes on as raised."""


def raising_index(exc_type):
    def hook():
        raise exc_type("raised by __index__")

    return Index(fresh(FIRST_ID), hook)


CSV_FILES = {
    "good.csv": b"0,1\n1,2\n",
    "bad.csv": b"0,1\n1,x\n",
    "out_of_range.csv": b"0,1\n%d,1\n" % BEYOND,
}


def _cases(g, csv_dir, panic_exception):
    """id -> (call, objects whose counts must hold, expected exception type, message pattern)."""
    a, b, c, far = (fresh(n) for n in (FIRST_ID, FIRST_ID + 1, FIRST_ID + 2, BEYOND))
    neg, huge, max_id = fresh(-FIRST_ID), fresh(2**70), fresh(2**64 - 1)
    idx = Index(fresh(COMPLETE_SIZE))
    flt, text, raw = fresh(1.5), fresh("three hundred"), fresh(b"\x00\x01")
    name = fresh("no_such_keyword")
    ids = (fresh(FIRST_ID + k) for k in range(3, 20))
    items = [(next(ids), next(ids)), Pair((next(ids), next(ids))), (next(ids), idx)]
    long_item, short_item = (next(ids), next(ids), next(ids)), (next(ids),)
    list_item, range_item = [next(ids), next(ids)], (next(ids), far)
    bad_idx, boom_idx, panic_idx = Index(neg), raising_index(Boom), raising_index(panic_exception)
    halt_idx, halting_repr = raising_index(Halt), failing(object, "__repr__", Halt)
    halting_key = failing(str, "__eq__", Halt, "cutoff")
    read_escapes = Reenter(next(ids), lambda: g.size, escape=True)
    read_swallowed = Reenter(next(ids), lambda: g.nodes, escape=False)
    write_escapes = Reenter(next(ids), lambda: g.add_edge(0, 0), escape=True)
    search_escapes = Reenter(next(ids), lambda: g.single_source_shortest_path_length(0), escape=True)

    def then(failure, *pairs):
        """A generator that yields `pairs`, then fails as `failure` does."""

        def stream():
            yield from pairs
            failure()
            yield (a, b)

        return stream

    def raise_boom():
        raise Boom("stream broke")

    def raise_panic():
        raise panic_exception("stream panicked")

    def raise_halt():
        raise Halt("stream halted")

    def raise_halting_str():
        raise failing(Exception, "__str__", Halt, "stream broke")

    good_path, bad_path, range_path = (str(csv_dir / name) for name in CSV_FILES)
    missing_path, dir_path = str(csv_dir / "missing.csv"), str(csv_dir)
    comma, nul_path, surrogate_path = fresh(","), fresh("a\0b"), fresh("\udc80.csv")
    search = "single_source_shortest_path_length"

    def keywords(**pairs):
        """A dict handed to the member as it is (the interpreter copies a `**` dict before a
        call), its keys strings of their own rather than the interned names that all code
        shares (immortal on 3.12)."""
        return {fresh(key): fresh(value) for key, value in pairs.items()}

    def with_contents(kwargs):
        return [kwargs, *kwargs, *kwargs.values()]

    add_kwargs = keywords(n2=FIRST_ID + 1, n1=FIRST_ID)
    add_kwargs_far = keywords(n1=FIRST_ID, n2=BEYOND)
    add_kwargs_extra = keywords(n1=FIRST_ID, n2=FIRST_ID + 1, extra=FIRST_ID + 2)
    search_kwargs = keywords(cutoff=FIRST_ID, source=FIRST_ID + 1)
    search_kwargs_negative = keywords(source=FIRST_ID, cutoff=-FIRST_ID)

    return {
        # constructor
        "new": (lambda: Graph(a), [a], None, None),
        "new keyword": (lambda: Graph(size=idx), [idx, idx.value], None, None),
        "new unbound": (lambda: Graph(a, b), [a, b], TypeError, "at most 1 positional"),
        "new unexpected keyword": (lambda: Graph(**{name: a}), [name, a], TypeError, "unexpected keyword"),
        "new float": (lambda: Graph(flt), [flt], TypeError, None),
        "new negative": (lambda: Graph(neg), [neg], OverflowError, None),
        "new capacity fault": (lambda: Graph(max_id), [max_id], panic_exception, "capacity overflow"),
        "new impossible size": (lambda: Graph(2**44), [], MemoryError, None),
        "new raising index": (lambda: Graph(boom_idx), [boom_idx], Boom, None),
        "new panicking index": (lambda: Graph(panic_idx), [panic_idx], panic_exception, "Unwrapped"),
        # getters
        "size": (lambda: g.size, [g], None, None),
        "nodes": (lambda: g.nodes, [g], None, None),
        # add_edge
        "add_edge": (lambda: g.add_edge(a, b), [g, a, b], None, None),
        "add_edge index": (lambda: g.add_edge(idx, b), [idx, idx.value, b], None, None),
        "add_edge keywords": (lambda: g.add_edge(n2=idx, n1=b), [idx, idx.value, b], None, None),
        "add_edge keyword dict": (
            lambda: call_with_dict(g.add_edge, (), add_kwargs), with_contents(add_kwargs), None, None),
        "add_edge missing": (lambda: g.add_edge(a), [a], TypeError, "missing required"),
        "add_edge twice given": (lambda: g.add_edge(a, n1=b), [a, b], TypeError, "multiple values"),
        "add_edge too many": (lambda: g.add_edge(a, b, c), [a, b, c], TypeError, "at most 2"),
        "add_edge unexpected keyword": (
            lambda: g.add_edge(a, b, **{name: c}), [a, b, name, c], TypeError, "unexpected keyword"),
        "add_edge keyword dict unexpected": (
            lambda: call_with_dict(g.add_edge, (), add_kwargs_extra), with_contents(add_kwargs_extra),
            TypeError, "unexpected keyword"),
        "add_edge out of range": (lambda: g.add_edge(a, far), [a, far], AttributeError, f"^Node with id {BEYOND} "),
        "add_edge keyword dict out of range": (
            lambda: call_with_dict(g.add_edge, (), add_kwargs_far), with_contents(add_kwargs_far),
            AttributeError, f"^Node with id {BEYOND} "),
        "add_edge negative": (lambda: g.add_edge(neg, a), [neg, a], OverflowError, None),
        "add_edge too big": (lambda: g.add_edge(a, huge), [a, huge], OverflowError, None),
        "add_edge float": (lambda: g.add_edge(a, flt), [a, flt], TypeError, None),
        "add_edge string": (lambda: g.add_edge(text, a), [text, a], TypeError, None),
        "add_edge bytes": (lambda: g.add_edge(a, raw), [a, raw], TypeError, None),
        "add_edge bad index": (lambda: g.add_edge(bad_idx, a), [bad_idx, neg, a], OverflowError, None),
        "add_edge raising index": (lambda: g.add_edge(a, boom_idx), [a, boom_idx], Boom, None),
        "add_edge panicking index": (lambda: g.add_edge(a, panic_idx), [panic_idx], panic_exception, "Unwrapped"),
        "add_edge read during write": (
            lambda: g.add_edge(read_escapes, a), [g, read_escapes, a], RuntimeError, "^Already mutably borrowed$"),
        "add_edge read swallowed": (lambda: g.add_edge(read_swallowed, a), [g, read_swallowed, a], None, None),
        "add_edge write during write": (
            lambda: g.add_edge(a, write_escapes), [g, write_escapes], RuntimeError, "^Already borrowed$"),
        # add_edges
        "add_edges list": (
            lambda: g.add_edges(items), [items, *items, *items[0], *items[1], *items[2], idx.value], None, None),
        "add_edges generator": (lambda: g.add_edges(x for x in items), [*items, *items[0], *items[1]], None, None),
        "add_edges not iterable": (lambda: g.add_edges(a), [a], TypeError, None),
        "add_edges list item": (
            lambda: g.add_edges([items[0], list_item, items[1]]), [items[0], list_item, *list_item, items[1]],
            AttributeError, "^TypeError: Can't convert"),
        "add_edges long item": (
            lambda: g.add_edges([long_item]), [long_item, *long_item], AttributeError, "^ValueError: Expected"),
        "add_edges short item": (
            lambda: g.add_edges(iter([short_item])), [short_item, *short_item], AttributeError, "^ValueError: Expected"),
        "add_edges item out of range": (
            lambda: g.add_edges([range_item]), [range_item, far], AttributeError, f"^Node with id {BEYOND} "),
        "add_edges negative element": (
            lambda: g.add_edges([(a, neg)]), [a, neg], AttributeError, "^OverflowError: "),
        "add_edges string element": (lambda: g.add_edges([(text, a)]), [text, a], AttributeError, "^TypeError: "),
        "add_edges raising element": (
            lambda: g.add_edges([(a, boom_idx)]), [a, boom_idx], AttributeError, "^Boom: raised by __index__$"),
        "add_edges panicking element": (
            lambda: g.add_edges([(a, panic_idx)]), [a, panic_idx], panic_exception, "Unwrapped"),
        "add_edges stream raises": (
            lambda: g.add_edges(then(raise_boom, items[0])()), [items[0], *items[0]], AttributeError,
            "^Boom: stream broke$"),
        "add_edges halting element": (lambda: g.add_edges([(a, halt_idx)]), [a, halt_idx], Halt, "__index__"),
        "add_edges halting repr": (
            lambda: g.add_edges(iter([items[0], halting_repr])), [items[0], halting_repr], Halt, "__repr__"),
        "add_edges stream halts": (
            lambda: g.add_edges(then(raise_halt, items[0])()), [items[0], *items[0]], Halt, "^stream halted$"),
        "add_edges halting str": (
            lambda: g.add_edges(then(raise_halting_str, items[0])()), [items[0]], Halt, "__str__"),
        "add_edges stream panics": (
            lambda: g.add_edges(then(raise_panic, items[0])()), [items[0]], panic_exception, "Unwrapped"),
        "add_edges stream reads": (
            lambda: g.add_edges(then(lambda: g.nodes, items[0])()), [g, items[0]], AttributeError,
            "^RuntimeError: Already mutably borrowed$"),
        "add_edges stream writes": (
            lambda: g.add_edges(then(lambda: g.add_edges([]), items[0])()), [g, items[0]], AttributeError,
            "^RuntimeError: Already borrowed$"),
        "add_edges element reads": (
            lambda: g.add_edges([(a, read_escapes)]), [g, a, read_escapes], AttributeError,
            "^RuntimeError: Already mutably borrowed$"),
        "add_edges element searches": (
            lambda: g.add_edges([(search_escapes, a)]), [g, a, search_escapes], AttributeError,
            "^RuntimeError: Already mutably borrowed$"),
        "add_edges unbound": (lambda: g.add_edges(items, edges=items), [items], TypeError, "multiple values"),
        # fully_connected
        "fully_connected": (lambda: Graph.fully_connected(idx), [idx, idx.value], None, None),
        "fully_connected via instance": (lambda: g.fully_connected(size=20), [g], None, None),
        "fully_connected missing": (lambda: Graph.fully_connected(), [], TypeError, "missing required"),
        "fully_connected negative": (lambda: Graph.fully_connected(neg), [neg], OverflowError, None),
        "fully_connected capacity fault": (
            lambda: Graph.fully_connected(max_id), [max_id], panic_exception, "capacity overflow"),
        "fully_connected impossible": (lambda: Graph.fully_connected(2**22), [], MemoryError, None),
        # the search
        "search": (lambda: g.single_source_shortest_path_length(a), [g, a], None, None),
        "search cutoff": (lambda: getattr(g, search)(a, b), [g, a, b], None, None),
        "search index cutoff": (lambda: getattr(g, search)(a, idx), [a, idx, idx.value], None, None),
        "search keywords": (lambda: g.single_source_shortest_path_length(cutoff=None, source=b), [b], None, None),
        "search keyword dict": (
            lambda: call_with_dict(getattr(g, search), (), search_kwargs), with_contents(search_kwargs),
            None, None),
        "search keyword dict negative cutoff": (
            lambda: call_with_dict(getattr(g, search), (), search_kwargs_negative),
            with_contents(search_kwargs_negative), OverflowError, "^out of range"),
        "search missing": (lambda: g.single_source_shortest_path_length(cutoff=a), [a], TypeError, "missing"),
        "search unexpected": (
            lambda: getattr(g, search)(a, **{name: b}), [a, name, b], TypeError, "unexpected keyword"),
        "search halting keyword": (lambda: getattr(g, search)(a, **{halting_key: b}), [a, halting_key, b], Halt, "__eq__"),
        "search negative cutoff": (lambda: getattr(g, search)(a, neg), [a, neg], OverflowError, "^out of range"),
        "search huge cutoff": (lambda: getattr(g, search)(a, huge), [a, huge], OverflowError, None),
        "search float source": (lambda: getattr(g, search)(flt), [flt], TypeError, None),
        "search fault": (lambda: getattr(g, search)(far, b), [g, far, b], panic_exception, "^index out of bounds"),
        "search raising index": (lambda: getattr(g, search)(boom_idx), [boom_idx], Boom, None),
        "search write during read": (
            lambda: getattr(g, search)(a, write_escapes), [g, a, write_escapes], RuntimeError, "^Already borrowed$"),
        "search read during read": (lambda: getattr(g, search)(a, read_swallowed), [g, read_swallowed], None, None),
        # from_csv
        "from_csv": (lambda: Graph.from_csv(good_path, a, comma), [good_path, a, comma], None, None),
        "from_csv keywords": (
            lambda: g.from_csv(delimiter=comma, size=idx, path=good_path), [good_path, idx, comma], None, None),
        "from_csv missing argument": (lambda: Graph.from_csv(good_path, a), [good_path, a], TypeError, "delimiter"),
        "from_csv bytes path": (lambda: Graph.from_csv(raw, a, comma), [raw, a], TypeError, "PyString"),
        "from_csv surrogate path": (lambda: Graph.from_csv(surrogate_path, a, comma), [surrogate_path], UnicodeEncodeError, None),
        "from_csv negative size": (lambda: Graph.from_csv(good_path, neg, comma), [good_path, neg], OverflowError, None),
        "from_csv bad delimiter": (
            lambda: Graph.from_csv(good_path, a, text), [good_path, a, text], AttributeError, "^Invalid delimiter"),
        "from_csv capacity fault": (
            lambda: Graph.from_csv(good_path, max_id, comma), [max_id], panic_exception, "capacity overflow"),
        "from_csv missing file": (
            lambda: Graph.from_csv(missing_path, a, comma), [missing_path, a], ValueError,
            r"^No such file or directory \(os error 2\)$"),
        "from_csv directory": (
            lambda: Graph.from_csv(dir_path, a, comma), [dir_path], ValueError, r"^Is a directory \(os error 21\)$"),
        "from_csv nul in path": (
            lambda: Graph.from_csv(nul_path, a, comma), [nul_path], ValueError, "^data provided contains a nul byte$"),
        "from_csv bad record": (
            lambda: Graph.from_csv(bad_path, a, comma), [bad_path, a], ValueError, "^CSV deserialize error: record 1"),
        "from_csv id out of range": (
            lambda: Graph.from_csv(range_path, a, comma), [range_path, a], ValueError,
            f"^Node with id {BEYOND} does not fit in Graph of size {FIRST_ID}.$"),
    }


def _outcome(call, expected, pattern):
    try:
        call()
    except BaseException as exc:
        if expected is None or type(exc) is not expected:
            return f"raised {type(exc).__name__}: {exc}"
        if pattern is not None and not re.search(pattern, str(exc)):
            return f"message {str(exc)!r} does not match {pattern!r}"
        return None
    return None if expected is None else f"returned instead of raising {expected.__name__}"


@pytest.fixture(scope="module")
def cases(tmp_path_factory, panic_exception):
    csv_dir = tmp_path_factory.mktemp("csv")
    for name, content in CSV_FILES.items():
        (csv_dir / name).write_bytes(content)
    g = Graph(SIZE)
    return g, _cases(g, csv_dir, panic_exception)


# The table needs the fixture's graph and files, so only its names are taken here.
CASE_IDS = list(_cases(Graph(1), pathlib.Path("unused"), BaseException))


@pytest.mark.parametrize("case", CASE_IDS)
def test_repeated_calls_keep_no_references_and_no_blocks(cases, case):
    g, table = cases
    call, objects, expected, pattern = table[case]
    # A leak shows as a count that grows; an immortal object's count never does.
    assert [o for o in objects if not counts_references(o)] == []
    # Resumed panics hand their traceback to sys.excepthook. The interpreter's own printer
    # (Python code from 3.13 on) fills caches over thousands of calls, which would swamp the
    # block count, so a hook that keeps nothing stands in while the calls are measured.
    saved, sys.excepthook = sys.excepthook, lambda *exc_info: None
    try:
        for _ in range(WARM_UP):
            failure = _outcome(call, expected, pattern)
            assert failure is None, failure
        gc.collect()
        # Counts are compared with counts taken the same way, never with fixed numbers: what
        # sys.getrefcount adds of its own call differs between interpreters.
        counts, blocks = [sys.getrefcount(o) for o in objects], sys.getallocatedblocks()
        for _ in range(ROUNDS):
            _outcome(call, expected, pattern)
        gc.collect()
        counts_after, blocks_after = [sys.getrefcount(o) for o in objects], sys.getallocatedblocks()
    finally:
        sys.excepthook = saved
    assert counts_after == counts
    assert blocks_after - blocks < BLOCK_SLACK, (blocks, blocks_after)
    # no borrow is left behind by any of them
    size = g.size
    g.add_edge(0, 1)
    assert g.nodes[0][-1] == 1 and g.size == size
