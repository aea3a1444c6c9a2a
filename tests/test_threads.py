"""Several Python threads on one shared graph: borrow refusals are the only failures,
and no successful edge is lost, reordered or half-seen."""
import collections
import random
import sys
import threading
import time

import pytest

from support import Graph, Index

THREADS = 4
SIZE = 64  # a thread's targets are the ids ≡ its number (mod THREADS), so its edges stay recognisable
CALLS = 600
MAX_ROUNDS = 20  # round r uses seed + 10 * r, clear of the other parameters' seeds

BORROW_ERRORS = {
    RuntimeError: {"Already borrowed", "Already mutably borrowed"},
    AttributeError: {"RuntimeError: Already borrowed", "RuntimeError: Already mutably borrowed"},
}


def yielding(value):
    """An id whose conversion hands the interpreter lock to another thread mid-call."""
    return Index(value, lambda: time.sleep(0))


@pytest.fixture
def fast_switching():
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(interval)


class Worker(threading.Thread):
    def __init__(self, g, number, seed, barrier):
        super().__init__(name=f"worker-{number}")
        self.g, self.number, self.barrier = g, number, barrier
        self.rng = random.Random(seed)
        self.added = collections.defaultdict(list)  # source -> this thread's targets, in order
        self.snapshots, self.refusals, self.unexpected = [], collections.Counter(), []

    def edge(self):
        target = self.rng.randrange(self.number, SIZE, THREADS)
        return self.rng.randrange(SIZE), target

    def add_edge(self):
        a, b = self.edge()
        self.g.add_edge(yielding(a), b)
        self.added[a].append(b)

    def add_edges(self):
        pairs = [self.edge() for _ in range(self.rng.randrange(1, 6))]
        taken = []

        def stream():
            for a, b in pairs:
                time.sleep(0)
                taken.append((a, b))
                yield a, yielding(b)

        try:
            self.g.add_edges(stream())
        finally:
            for a, b in taken:  # a refusal at the door takes nothing; a failing stream keeps what it yielded
                self.added[a].append(b)

    def add_edges_reading_itself(self):
        # the stream's own read of the graph it feeds is refused, and the refusal escapes
        a, b = self.edge()

        def stream():
            yield a, b
            self.added[a].append(b)
            self.g.size

        self.g.add_edges(stream())
        raise AssertionError("a read from inside add_edges was let through")

    def read_nodes(self):
        self.snapshots.append(self.g.nodes)

    def search(self):
        source = self.rng.randrange(SIZE)
        cutoff = self.rng.randrange(4)
        distances = self.g.single_source_shortest_path_length(yielding(source), yielding(cutoff))
        assert distances[source] == 0 and all(0 <= v <= cutoff for v in distances.values())

    def write_from_search(self):
        def hook():
            time.sleep(0)
            self.g.add_edge(0, 0)  # refused: the search holds a shared borrow

        self.g.single_source_shortest_path_length(Index(0, hook))
        raise AssertionError("a write from inside a search was let through")

    def size(self):
        assert self.g.size == SIZE

    def run(self):
        operations = [self.add_edge, self.add_edges, self.add_edges_reading_itself, self.read_nodes,
                      self.search, self.write_from_search, self.size]
        self.barrier.wait()
        for _ in range(CALLS):
            operation = self.rng.choice(operations)
            try:
                operation()
            except (RuntimeError, AttributeError) as exc:
                if str(exc) in BORROW_ERRORS[type(exc)]:
                    self.refusals[operation.__name__, str(exc)] += 1
                else:
                    self.unexpected.append(repr(exc))
            except BaseException as exc:  # noqa: BLE001 - reported by the test, not lost in a thread
                self.unexpected.append(repr(exc))


def _hammer(seed):
    """One round of THREADS workers on a fresh graph, checked for what must hold whatever
    the threads' timing. Returns the graph's final lists and the refusals met."""
    g = Graph(SIZE)
    barrier = threading.Barrier(THREADS)
    workers = [Worker(g, n, seed * 100 + n, barrier) for n in range(THREADS)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()

    assert [u for w in workers for u in w.unexpected] == []
    final = g.nodes
    assert g.size == SIZE
    for w in workers:
        for source in range(SIZE):
            mine = [t for t in final[source] if t % THREADS == w.number]
            assert mine == w.added[source], (w.number, source)
    # every read saw, per node, a prefix of what the node holds at the end
    for snapshot in (s for w in workers for s in w.snapshots):
        assert all(final[i][: len(lst)] == lst for i, lst in enumerate(snapshot))
    # no borrow is left behind
    g.add_edge(0, 1)
    assert g.nodes[0][-1] == 1
    return final, sum((w.refusals for w in workers), collections.Counter())


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_threads_hammering_one_graph_lose_nothing(fast_switching, seed):
    # Calls refuse instead of waiting, so the threads' timing decides what a round shows:
    # now and then every write meets another thread's read, or no write meets another call
    # at all. Rounds go on until one has writes both refused and let through; every round
    # is checked in full.
    for round_number in range(MAX_ROUNDS):
        final, refusals = _hammer(seed + 10 * round_number)
        met = refusals["add_edge", "Already borrowed"] + refusals["add_edges", "Already borrowed"] > 0
        if met and any(final):
            return
    pytest.fail(f"no round of {MAX_ROUNDS} had writes both refused and let through; the last: {refusals}")


def _holding(g, method, release):
    """A call on `g` that stops inside its argument conversion until `release` is set."""
    inside = threading.Event()

    def hook():
        inside.set()
        assert release.wait(10)

    held = Index(0, hook)
    calls = {
        "add_edge": lambda: g.add_edge(held, 0),
        "add_edges": lambda: g.add_edges([(0, held)]),
        "search": lambda: g.single_source_shortest_path_length(held),
    }
    return calls[method], inside


INTRUDERS = {
    "size": lambda g: g.size,
    "nodes": lambda g: g.nodes,
    "search": lambda g: g.single_source_shortest_path_length(0),
    "add_edge": lambda g: g.add_edge(1, 1),
    "add_edges": lambda g: g.add_edges([(1, 1)]),
}


@pytest.mark.parametrize("holder", ["add_edge", "add_edges", "search"])
@pytest.mark.parametrize("intruder", INTRUDERS)
def test_a_call_from_another_thread_is_refused_at_once_not_blocked(holder, intruder):
    g = Graph(2)
    release = threading.Event()
    call, inside = _holding(g, holder, release)
    outcome = []
    holder_thread = threading.Thread(target=lambda: outcome.append(call()))
    holder_thread.start()
    try:
        assert inside.wait(10)
        reads_may_share = holder == "search" and intruder in ("size", "nodes", "search")
        if reads_may_share:
            INTRUDERS[intruder](g)
        else:
            writing = intruder.startswith("add_edge")
            with pytest.raises(RuntimeError, match="^Already borrowed$" if writing else "^Already mutably borrowed$"):
                INTRUDERS[intruder](g)
    finally:
        release.set()
        holder_thread.join()
    searched = holder == "search"
    assert outcome == ([{0: 0}] if searched else [None])
    assert g.nodes == ([[], []] if searched else [[0], []])
