"""Internal faults, the fault report on standard error, and running out of memory."""
import ctypes
import re

import pytest

import tessarin
from support import Graph, Index, graph_with, run_python, under_sanitizer

REPORT = re.compile(r"^thread '<unnamed>' panicked at '(?P<message>.*)', (?P<file>\S+):(?P<line>\d+):(?P<col>\d+)$")
RESUME_HEADER = "--- PyO3 is resuming a panic after fetching a PanicException from Python. ---"
UNWRAPPED = "Unwrapped panic from Python code"


def test_panic_exception_type(panic_exception):
    assert panic_exception.__name__ == "PanicException"
    assert panic_exception.__module__ == "pyo3_runtime"
    assert panic_exception.__bases__ == (BaseException,)
    assert not issubclass(panic_exception, Exception)
    assert panic_exception.__doc__ is None
    for module in (tessarin, tessarin._graph):
        assert panic_exception not in vars(module).values()


FAULTS = {
    "node table overflow": (lambda g: Graph(2**64 - 1), "capacity overflow"),
    "complete graph overflow": (lambda g: Graph.fully_connected(2**62), "capacity overflow"),
    "complete graph overflow via instance": (lambda g: g.fully_connected(2**64 - 1), "capacity overflow"),
    "source outside graph": (
        lambda g: g.single_source_shortest_path_length(7),
        "index out of bounds: the len is 2 but the index is 7",
    ),
}


@pytest.mark.parametrize("fault, message", FAULTS.values(), ids=FAULTS.keys())
def test_fault_raises_panic_exception_and_the_instance_stays_usable(panic_exception, fault, message):
    g = graph_with(2, [(0, 1)])
    with pytest.raises(BaseException) as info:
        try:
            fault(g)
        except Exception:  # must not catch it
            pytest.fail("PanicException was caught by `except Exception`")
    assert type(info.value) is panic_exception
    assert str(info.value) == message
    assert info.value.args == (message,)
    g.add_edge(1, 0)
    assert g.nodes == [[1], [0]]
    assert g.single_source_shortest_path_length(0) == {0: 0, 1: 1}


def _stderr_lines(proc):
    return proc.stderr.splitlines()


def test_fault_report_goes_to_fd_2_with_a_one_time_note():
    proc = run_python(
        """
        import io, sys
        import tessarin
        Graph = tessarin._graph.Graph
        sys.stderr = io.StringIO()  # the report bypasses sys.stderr
        for size in (2**64 - 1, 2**64 - 2):
            try:
                Graph(size)
            except BaseException as exc:
                assert str(exc) == "capacity overflow"
        g = Graph(1)
        try:
            g.single_source_shortest_path_length(3)
        except BaseException:
            pass
        assert sys.stderr.getvalue() == ""
        """
    )
    lines = _stderr_lines(proc)
    assert len(lines) == 4, proc.stderr
    first, note, second, third = lines
    assert REPORT.match(first).group("message") == "capacity overflow"
    assert "TESSARIN_BACKTRACE" in note and not note.startswith("thread ")
    assert REPORT.match(second).group("message") == "capacity overflow"
    assert REPORT.match(third).group("message") == "index out of bounds: the len is 1 but the index is 3"
    assert proc.stdout == ""


@pytest.mark.parametrize("setting, backtrace", [("1", True), ("full", True), ("0", False)])
def test_backtrace_variable_replaces_the_note_with_a_backtrace(setting, backtrace):
    proc = run_python(
        """
        import tessarin
        for _ in range(2):
            try:
                tessarin._graph.Graph(2**64 - 1)
            except BaseException:
                pass
        """,
        env={"TESSARIN_BACKTRACE": setting},
    )
    lines = _stderr_lines(proc)
    reports = [i for i, line in enumerate(lines) if REPORT.match(line)]
    assert len(reports) == 2, proc.stderr
    if backtrace:
        assert "TESSARIN_BACKTRACE" not in proc.stderr
        # each report is followed by its own backtrace
        assert reports[0] == 0 and reports[1] - reports[0] > 1 and len(lines) - reports[1] > 1
    else:
        assert len(lines) == 3 and "TESSARIN_BACKTRACE" in lines[1]


def _yield_then(boom):
    yield (1, 0)
    boom()
    yield (0, 0)


def _raise_made_lazily(boom):
    """Sets an exception as C code may, with its instance still to be made (before 3.12)."""

    class MadeLazily(Exception):
        def __init__(self, *args):
            boom()

    yield (1, 0)
    ctypes.pythonapi.PyErr_SetString(ctypes.py_object(MadeLazily), b"made lazily")
    yield (0, 0)


UNTOUCHED, FIRST_EDGE_KEPT = [[], []], [[], [0]]
RESUMED = {
    "constructor size": (lambda g, boom: Graph(Index(1, boom)), UNTOUCHED),
    "fully_connected size": (lambda g, boom: Graph.fully_connected(Index(1, boom)), UNTOUCHED),
    "add_edge n2": (lambda g, boom: g.add_edge(0, Index(1, boom)), UNTOUCHED),
    "search cutoff": (lambda g, boom: g.single_source_shortest_path_length(0, Index(1, boom)), UNTOUCHED),
    "add_edges item element": (
        lambda g, boom: g.add_edges([(1, 0), (0, Index(1, boom)), (0, 0)]),
        FIRST_EDGE_KEPT,
    ),
    "add_edges generator": (lambda g, boom: g.add_edges(_yield_then(boom)), FIRST_EDGE_KEPT),
    "add_edges exception's __init__": (lambda g, boom: g.add_edges(_raise_made_lazily(boom)), FIRST_EDGE_KEPT),
}


@pytest.mark.parametrize("call, nodes_after", RESUMED.values(), ids=RESUMED.keys())
def test_panic_raised_by_python_code_resumes_as_a_new_panic(panic_exception, capfd, call, nodes_after):
    def boom():
        raise panic_exception("raised by Python code")

    g = Graph(2)
    capfd.readouterr()
    with pytest.raises(BaseException) as info:
        call(g, boom)
    err = capfd.readouterr().err
    assert type(info.value) is panic_exception
    assert str(info.value) == UNWRAPPED  # a new exception, not the one Python raised
    assert err.count(RESUME_HEADER) == 1
    assert "Python stack trace below:" in err
    assert "panicked at" not in err
    assert g.nodes == nodes_after
    g.add_edge(0, 1)
    assert g.nodes[0] == [1]


def test_resumed_panic_report_on_stderr():
    proc = run_python(
        """
        import os, sys
        import tessarin
        Graph = tessarin._graph.Graph
        try:
            Graph(2**64 - 1)
        except BaseException as exc:
            PanicException = type(exc)

        class Boom:
            def __index__(self):
                raise PanicException("from Python")

        def edges():
            yield (0, 1)
            raise PanicException("from a generator")

        g = Graph(2)
        for call in (lambda: g.add_edge(Boom(), 0), lambda: g.add_edges(edges())):
            sys.stderr.flush()
            os.write(2, b"=== call\\n")
            try:
                call()
            except PanicException as exc:
                assert str(exc) == "Unwrapped panic from Python code", str(exc)
            else:
                raise AssertionError("no panic")
            sys.stderr.flush()
        assert g.nodes == [[1], []]
        assert not hasattr(sys, "last_value")
        """
    )
    sections = proc.stderr.split("=== call\n")
    assert len(sections) == 3, proc.stderr
    for section, origin in zip(sections[1:], ["from Python", "from a generator"]):
        lines = section.splitlines()
        assert lines[0] == RESUME_HEADER
        assert lines[1] == "Python stack trace below:"
        assert lines[2] == "Traceback (most recent call last):"
        assert lines[-1] == f"pyo3_runtime.PanicException: {origin}"
        assert not any(REPORT.match(line) for line in lines)


# ---------------------------------------------------------------- out of memory


@pytest.mark.parametrize(
    "call",
    [
        lambda: Graph(2**40),
        lambda: Graph(size=2**48),
        lambda: Graph.fully_connected(2**32),
        lambda: Graph.fully_connected(2**20),  # the node table fits, the ids never could
        lambda: Graph(1).fully_connected(2**31),
    ],
)
def test_impossible_sizes_raise_memory_error(call):
    with pytest.raises(MemoryError):
        call()
    assert Graph.fully_connected(3).nodes == [[1, 2], [0, 2], [0, 1]]
    assert Graph(2).size == 2


@under_sanitizer
def test_running_out_of_memory_midway_is_a_memory_error():
    # a cap on the address space makes allocations fail that the machine could satisfy,
    # so a build or a growing successor list fails part of the way through
    proc = run_python(
        """
        import gc, itertools, operator, resource
        import tessarin
        Graph = tessarin._graph.Graph

        def mapped_bytes():
            with open("/proc/self/statm") as f:
                return int(f.read().split()[0]) * resource.getpagesize()

        _, hard = resource.getrlimit(resource.RLIMIT_AS)
        resource.setrlimit(resource.RLIMIT_AS, (mapped_bytes() + (768 << 20), hard))

        try:
            Graph.fully_connected(20_000)  # 3.2 GB of ids
        except MemoryError:
            pass
        else:
            raise AssertionError("complete graph built beyond the address-space cap")
        # what the failed build allocated was given back
        assert Graph.fully_connected(6_000).size == 6_000

        g = Graph(2)
        g.add_edge(1, 0)
        stream = itertools.repeat((0, 0), 400_000_000)
        try:
            g.add_edges(stream)
        except MemoryError:
            pass
        else:
            raise AssertionError("successor list grew beyond the address-space cap")
        drawn = 400_000_000 - operator.length_hint(stream)
        resource.setrlimit(resource.RLIMIT_AS, (hard, hard))
        assert g.size == 2
        assert g.single_source_shortest_path_length(1) == {1: 0, 0: 1}
        kept = g.nodes
        assert kept[1] == [0]
        assert len(kept[0]) == drawn - 1, (len(kept[0]), drawn)
        print(drawn)
        """
    )
    assert int(proc.stdout) > 1000
