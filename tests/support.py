"""Helpers shared by the test modules (plain functions and classes, no fixtures)."""
import ctypes
import operator
import os
import subprocess
import sys
import textwrap

import pytest

import tessarin

Graph = tessarin._graph.Graph

# The sanitizer run sets this: its allocator aborts instead of failing an allocation under
# an address-space cap, and its quarantine and shadow memory swamp any RSS measurement.
under_sanitizer = pytest.mark.skipif(
    os.environ.get("TESSARIN_SANITIZER") == "1", reason="needs the plain allocator"
)

INTERNAL_RANGE_MESSAGE = "out of range integral type conversion attempted"


class Index:
    """An int-like object; `hook` runs inside every conversion, before the value is handed over."""

    def __init__(self, value, hook=None):
        self.value = value
        self.hook = hook

    def __index__(self):
        if self.hook is not None:
            self.hook()
        return self.value


def counts_references(obj):
    """Whether `obj`'s reference count moves with the references taken to it. It stands still
    on the objects an interpreter makes immortal (small ints, one-character and interned
    strings from 3.12 on), whose leaks no count can show."""
    before = sys.getrefcount(obj)
    holder = [obj]
    after = sys.getrefcount(obj)
    del holder
    return after == before + 1


# Each gives a new object wherever the interpreter does not hand out a shared one.
_REBUILD = {
    int: lambda value: int(str(value)),
    float: lambda value: float(repr(value)),
    str: lambda value: "".join([value[:1], value[1:]]),
    bytes: lambda value: bytes(bytearray(value)),
}


def fresh(value):
    """An object equal to `value` that nothing else refers to, so that its reference count moves
    only with what a call does to it (a `","` written in the code is an interpreter-wide
    singleton). Fails where the interpreter hands out a shared object instead: ints from -5 to
    256, and to 1024 from 3.15 on."""
    rebuild = _REBUILD[type(value)]
    made = rebuild(value)
    assert made is not rebuild(value) and counts_references(made), f"{value!r} is shared on this interpreter"
    return made


def failing(base, method, error_type, *args):
    """An instance of a new subclass of `base` (made with `args`) whose `method` raises
    error_type("from <method>"): a __repr__, __str__ or __eq__ that a call meets."""

    def fail(self, *_):
        raise error_type(f"from {method}")

    return type(f"Failing{base.__name__.title()}", (base,), {method: fail, "__hash__": base.__hash__})(*args)


def graph_with(size, edges=()):
    g = Graph(size)
    for a, b in edges:
        g.add_edge(a, b)
    return g


# The interpreter copies a `**kwargs` dict before a call, so the only way to hand the
# extension a dict the test still holds is to call through the C API.
_object_call = ctypes.pythonapi.PyObject_Call
_object_call.restype = ctypes.py_object
_object_call.argtypes = [ctypes.py_object, ctypes.py_object, ctypes.py_object]


def call_with_dict(func, args, kwargs):
    return _object_call(func, tuple(args), kwargs)


def run_python(code, env=None):
    """Run `code` in a fresh interpreter; it must exit cleanly. Returns the finished process."""
    child_env = {k: v for k, v in os.environ.items() if k != "TESSARIN_BACKTRACE"}
    child_env.update(env or {})
    proc = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        env=child_env,
        timeout=120,
    )
    assert proc.returncode == 0, f"child exited with {proc.returncode}\n{proc.stdout}\n{proc.stderr}"
    return proc


def index_refusal(obj):
    """The interpreter's own TypeError message when `obj` is used as an integer."""
    try:
        operator.index(obj)
    except TypeError as exc:
        return str(exc)
    raise AssertionError(f"{obj!r} is usable as an integer")


def _overflow_message(c_function, value):
    c_function.argtypes = [ctypes.py_object]
    try:
        c_function(value)
    except OverflowError as exc:
        return str(exc)
    raise AssertionError(f"{value} converted")


# The interpreter's own refusals, as its C conversions word them.
NEGATIVE_UNSIGNED = _overflow_message(ctypes.pythonapi.PyLong_AsUnsignedLongLong, -1)
TOO_BIG_UNSIGNED = _overflow_message(ctypes.pythonapi.PyLong_AsUnsignedLongLong, 2**64)
TOO_BIG_SIGNED = _overflow_message(ctypes.pythonapi.PyLong_AsLong, 2**63)


def reference_distances(adjacency, source, cutoff=None):
    """Level-by-level breadth-first search: the obviously correct version."""
    dist = {source: 0}
    level, depth = [source], 0
    while level and (cutoff is None or depth < cutoff):
        depth += 1
        following = []
        for u in level:
            for v in adjacency[u]:
                if v not in dist:
                    dist[v] = depth
                    following.append(v)
        level = following
    return dist
