"""Random calls of every Graph member with hostile argument objects, checked against a
pure-Python model of the graphs.

usage: python fuzz/python_surface.py [--seconds N] [--seed S] [--steps K] [--verbose]

Every call must return or raise an exception of a type the member can raise; each graph's
`nodes` must equal the model of the calls that succeeded (for a failed add_edges: the model
plus a prefix of the items it was given); every graph must answer and accept edges after
every call, and its searches must match a plain breadth-first search of the model.
Exits 1 with the seed and the failing call on the first mismatch. Same seed, same run.
"""
import argparse
import collections
import os
import random
import sys
import tempfile
import time

import tessarin

Graph = tessarin._graph.Graph
U64 = 2**64


def _panic_type():
    try:
        Graph(U64 - 1)
    except BaseException as exc:  # noqa: BLE001 - the fault type is reachable only this way
        return type(exc)
    raise SystemExit("no fault from a node table whose byte size overflows")


PanicException = None  # set by main(), with standard error already silenced


class HookError(Exception):
    pass


class Halt(BaseException):
    """A request to stop (as KeyboardInterrupt is): every member passes it on as raised."""


class Mismatch(Exception):
    pass


class World:
    """The graphs under test, their models, and the call in progress (for hooks)."""

    def __init__(self, rng, csv_dir):
        self.rng = rng
        self.graphs = []
        self.models = []
        self.active = None  # (graph index, "shared" | "exclusive") of the call being made
        self.csv_dir = csv_dir

    def add(self, g, size):
        self.graphs.append(g)
        self.models.append([[] for _ in range(size)])
        if len(self.graphs) > 6:  # keep a few; the oldest goes
            del self.graphs[0], self.models[0]


class Hooked:
    """An int-like argument whose __index__ runs `action` first."""

    def __init__(self, value, action, label):
        self.value, self.action, self.label = value, action, label

    def __index__(self):
        self.action()
        return self.value

    def __repr__(self):
        return f"Hooked({self.value!r}, {self.label})"


class IntSub(int):
    pass


def reentry(world, target, kind, escape):
    """A hook that uses graph `target` from inside a call; the refusal it meets must match the
    borrow that the call in progress holds."""

    def action():
        g = world.graphs[target] if target < len(world.graphs) else None
        if g is None:
            return
        holding = world.active[1] if world.active and world.active[0] == target else None
        try:
            if kind == "read":
                g.size
            elif kind == "search":
                g.single_source_shortest_path_length(0, 0)
            else:
                g.add_edges([])
        except RuntimeError as exc:
            expected = "Already borrowed" if kind == "write" else "Already mutably borrowed"
            if holding is None or str(exc) != expected or (kind != "write" and holding == "shared"):
                raise Mismatch(f"re-entrant {kind} during {holding} borrow refused: {exc}") from None
            if escape:
                raise
            return
        if holding == "exclusive" or (kind == "write" and holding == "shared"):
            raise Mismatch(f"re-entrant {kind} let through during an {holding} borrow")

    return action


def int_like(world, rng, small):
    """(object, its value as an int or None when it cannot be one, outcome label)."""
    r = rng.random()
    value = rng.randrange(small) if rng.random() < 0.8 else rng.choice(
        [small, small + 1, 2**32, 2**63, U64 - 1, U64, 2**100, -1, -(2**70)])
    if r < 0.45:
        return value, value, "int"
    if r < 0.5:
        b = rng.random() < 0.5
        return b, int(b), "bool"
    if r < 0.55:
        return IntSub(value), value, "int"
    if r < 0.6:
        return rng.choice([1.0, float("nan"), "1", b"1", None, [1], (1,), object()]), None, "type"
    if r < 0.7:
        return Hooked(value, lambda: None, "plain"), value, "int"
    if r < 0.75:
        def boom():
            raise HookError("boom")
        return Hooked(value, boom, "raises"), None, "hook"
    if r < 0.78:
        def panic():
            raise PanicException("from __index__")
        return Hooked(value, panic, "panics"), None, "panic"
    if r < 0.8:
        def halt():
            raise Halt("from __index__")
        return Hooked(value, halt, "halts"), None, "halt"
    kind = rng.choice(["read", "search", "write"])
    escape = rng.random() < 0.5
    target = rng.randrange(max(1, len(world.graphs)))
    return Hooked(value, reentry(world, target, kind, escape), f"{kind}{'!' if escape else ''}@{target}"), value, "reentry"


def edge_items(world, rng, size):
    """(iterable, list of per-item expected pairs or None for an item that cannot be one)."""
    items, pairs = [], []
    for _ in range(rng.randrange(0, 12)):
        r = rng.random()
        if r < 0.8:
            a, av, _ = int_like(world, rng, size + 1)
            b, bv, _ = int_like(world, rng, size + 1)
            items.append((a, b))
            pairs.append((av, bv))
        else:
            items.append(rng.choice([[0, 0], (0,), (0, 0, 0), None, 5, "ab", ()]))
            pairs.append(None)
    shape = rng.choice(["list", "tuple", "generator", "raising generator", "halting generator", "iterator"])
    if shape == "list":
        return items, pairs
    if shape == "tuple":
        return tuple(items), pairs
    if shape == "iterator":
        return iter(items), pairs

    def generate():
        yield from items
        if shape == "raising generator":
            raise HookError("stream broke")
        if shape == "halting generator":
            raise Halt("stream halted")

    return generate(), pairs


def check_usable(world, i):
    g, model = world.graphs[i], world.models[i]
    if g.size != len(model):
        raise Mismatch(f"graph {i}: size {g.size}, model {len(model)}")
    if g.nodes != model:
        raise Mismatch(f"graph {i}: nodes {g.nodes} differ from the model {model}")
    if model:
        source = world.rng.randrange(len(model))
        want = {source: 0}
        frontier = [source]
        while frontier:
            nxt = []
            for u in frontier:
                for v in model[u]:
                    if v not in want:
                        want[v] = want[u] + 1
                        nxt.append(v)
            frontier = nxt
        if g.single_source_shortest_path_length(source) != want:
            raise Mismatch(f"graph {i}: search from {source} differs from the model")


def fits(value, size):
    return value is not None and 0 <= value < size


class Fuzzer:
    def __init__(self, seed, csv_dir):
        self.rng = random.Random(seed)
        self.world = World(self.rng, csv_dir)
        self.world.add(Graph(3), 3)
        self.stats = collections.Counter()
        self.csv = self._csv_files(csv_dir)

    def _csv_files(self, directory):
        files = {"good": b"0,1\n1,2\n", "bad": b"0,x\n", "range": b"0,99\n", "empty": b""}
        paths = {}
        for name, content in files.items():
            path = os.path.join(directory, name + ".csv")
            with open(path, "wb") as f:
                f.write(content)
            paths[name] = path
        return paths

    def call(self, label, function, allowed):
        try:
            result = function()
        except Mismatch:
            raise
        except BaseException as exc:  # noqa: BLE001 - every raised type is checked here
            if not isinstance(exc, allowed):
                raise Mismatch(f"{label} raised {type(exc).__name__}: {exc}") from None
            self.stats[f"{label.split('(')[0]} {type(exc).__name__}"] += 1
            return exc, None
        self.stats[f"{label.split('(')[0]} ok"] += 1
        return None, result

    def pick_graph(self):
        return self.rng.randrange(len(self.world.graphs))

    def step(self):
        world, rng = self.world, self.rng
        member = rng.choice(["new", "fully_connected", "add_edge", "add_edge", "add_edges", "add_edges",
                             "search", "nodes", "from_csv"])
        conversion = (TypeError, OverflowError, HookError, RuntimeError, PanicException, Halt)
        i = self.pick_graph()
        g, model = world.graphs[i], world.models[i]
        size = len(model)

        if member in ("new", "fully_connected"):
            limit = 40 if member == "new" else 25
            obj, value, _ = int_like(world, rng, limit)
            if value is not None and limit <= value < 2**40:
                obj, value = limit, limit  # sizes that would take real memory are left out
            world.active = None
            build = (lambda: Graph(obj)) if member == "new" else (lambda: g.fully_connected(obj))
            exc, result = self.call(f"{member}({obj!r})", build, conversion + (MemoryError,))
            if exc is None:
                if not fits(value, 2**40):
                    raise Mismatch(f"{member}({obj!r}) built a graph")
                n = value
                world.add(result, n)
                if member == "fully_connected":
                    world.models[-1] = [[j for j in range(n) if j != k] for k in range(n)]
                check_usable(world, len(world.graphs) - 1)

        elif member == "add_edge":
            a, av, _ = int_like(world, rng, size + 1)
            b, bv, _ = int_like(world, rng, size + 1)
            world.active = (i, "exclusive")
            exc, _ = self.call(f"add_edge({a!r}, {b!r})", lambda: g.add_edge(a, b), conversion + (AttributeError,))
            if exc is None:
                if not (fits(av, size) and fits(bv, size)):
                    raise Mismatch(f"add_edge({a!r}, {b!r}) succeeded on a graph of size {size}")
                model[av].append(bv)
            elif isinstance(exc, AttributeError) and fits(av, U64) and fits(bv, U64):
                if str(exc) != f"Node with id {max(av, bv)} does not fit in Graph of size {size}.":
                    raise Mismatch(f"add_edge({a!r}, {b!r}): {exc}")

        elif member == "add_edges":
            edges, pairs = edge_items(world, rng, size)
            shown = f"add_edges({type(edges).__name__} of {len(pairs)})"
            before = [list(lst) for lst in model]
            world.active = (i, "exclusive")
            # a non-iterable keeps the interpreter's own TypeError
            exc, _ = self.call(shown, lambda: g.add_edges(edges), (AttributeError, PanicException, Halt))
            if isinstance(exc, AttributeError) and str(exc).startswith("Halt"):
                raise Mismatch(f"{shown}: a request to stop became {exc!r}")
            world.active = None
            now = g.nodes
            # the graph holds the model plus the items before the first failing one
            expected = [list(lst) for lst in before]
            for k, pair in enumerate(pairs):
                if now == expected:
                    break
                if pair is None or not (fits(pair[0], size) and fits(pair[1], size)):
                    break
                expected[pair[0]].append(pair[1])
            if now != expected:
                raise Mismatch(f"{shown}: nodes {now} are not the model plus a prefix of {pairs}")
            if exc is None and len(pairs) and sum(map(len, now)) - sum(map(len, before)) != len(pairs):
                raise Mismatch(f"{shown} succeeded but did not add every item")
            world.models[i][:] = now

        elif member == "search":
            s, sv, _ = int_like(world, rng, size + 1)
            c, cv, _ = int_like(world, rng, 4) if rng.random() < 0.7 else (None, None, "none")
            world.active = (i, "shared")
            args = (s,) if c is None and rng.random() < 0.5 else (s, c)
            exc, result = self.call(f"search{args!r}", lambda: g.single_source_shortest_path_length(*args),
                                    conversion)
            if exc is None and not (isinstance(result, dict) and result.get(sv) == 0):
                raise Mismatch(f"search{args!r} returned {result!r}")
            if isinstance(exc, PanicException) and str(exc).startswith("index out of bounds"):
                if fits(sv, size) or c == 0:
                    raise Mismatch(f"search{args!r}: {exc}")

        elif member == "nodes":
            world.active = (i, "shared")
            exc, result = self.call("nodes", lambda: g.nodes, ())
            if result != model:
                raise Mismatch(f"graph {i}: nodes {result} differ from the model {model}")

        else:
            path = rng.choice([*self.csv.values(), os.path.join(self.world.csv_dir, "missing.csv"),
                               self.world.csv_dir, "a\0b", b"x", None, "\udc80"])
            n, nv, _ = int_like(world, rng, 12)
            if nv is not None and 12 <= nv < 2**40:
                n, nv = 12, 12
            delimiter = rng.choice([",", ",", ";", "", ",,", "\u00e9", None, b","])
            world.active = None
            exc, result = self.call(
                f"from_csv({path!r}, {n!r}, {delimiter!r})", lambda: Graph.from_csv(path, n, delimiter),
                conversion + (ValueError, AttributeError, UnicodeEncodeError, MemoryError))
            if exc is None:
                if path == self.csv["good"]:
                    want = [[1], [2]] + [[] for _ in range(nv - 2)]
                else:
                    want = [[] for _ in range(nv)]
                if path not in (self.csv["good"], self.csv["empty"]) or result.nodes != want:
                    raise Mismatch(f"from_csv({path!r}, {n!r}, {delimiter!r}) gave {result.nodes}")
                world.add(result, nv)
                world.models[-1] = want

        world.active = None
        for k in range(len(world.graphs)):
            check_usable(world, k)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=60.0)
    parser.add_argument("--seed", type=int, default=None, help="default: from the clock, and printed")
    parser.add_argument("--steps", type=int, default=None, help="stop after this many calls")
    parser.add_argument("--verbose", action="store_true")
    args = parser.parse_args(argv)
    global PanicException
    seed = args.seed if args.seed is not None else int(time.time())
    # faults and resumed panics report on standard error by design: keep the log readable
    with tempfile.TemporaryDirectory() as csv_dir, open(os.devnull, "w") as sink:
        saved_fd = os.dup(2)
        os.dup2(sink.fileno(), 2)
        saved_stderr, sys.stderr = sys.stderr, sink
        steps = 0
        try:
            PanicException = _panic_type()
            fuzzer = Fuzzer(seed, csv_dir)
            deadline = time.monotonic() + args.seconds
            while time.monotonic() < deadline and steps != args.steps:
                fuzzer.step()
                steps += 1
        except Mismatch as failure:
            os.dup2(saved_fd, 2)
            sys.stderr = saved_stderr
            print(f"FAILED at step {steps} (seed {seed}): {failure}", file=sys.stderr)
            return 1
        finally:
            os.dup2(saved_fd, 2)
            sys.stderr = saved_stderr
    print(f"python surface fuzz: seed {seed}, {steps} calls in {args.seconds:g} s, no mismatch")
    if args.verbose:
        for key, count in sorted(fuzzer.stats.items()):
            print(f"  {key}: {count}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
