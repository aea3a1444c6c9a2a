"""Loads that Ctrl-C can stop and records that cannot swamp memory: from_csv lets the
interpreter's signal handlers run while a file keeps it waiting and between buffers, raises
what a handler raises, carries on when a handler returns, and reads a record of any length
in the memory of a short one."""
import json
import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from support import under_sanitizer

LOAD_UNTIL_INTERRUPTED = """
import sys, time, tessarin
print("loading", flush=True)
began = time.monotonic()
try:
    tessarin._graph.Graph.from_csv(sys.argv[1], 10, ",")
except KeyboardInterrupt:
    print(f"KeyboardInterrupt after {time.monotonic() - began:.2f} s", flush=True)
    sys.exit(3)
print("loaded", flush=True)
"""


def start_child(code, *args, **kwargs):
    child = subprocess.Popen([sys.executable, "-c", textwrap.dedent(code), *map(str, args)],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **kwargs)
    assert child.stdout.readline() == "loading\n"
    return child


def interrupt(child, after):
    time.sleep(after)  # well inside from_csv by now
    sent = time.monotonic()
    child.send_signal(signal.SIGINT)
    out, err = child.communicate(timeout=30)
    return out, err, time.monotonic() - sent


def test_ctrl_c_stops_a_load_waiting_for_a_fifo_writer(tmp_path):
    fifo = tmp_path / "edges"
    os.mkfifo(fifo)
    child = start_child(LOAD_UNTIL_INTERRUPTED, fifo)  # blocks opening: there is no writer
    out, err, took = interrupt(child, 0.5)
    assert child.returncode == 3, (out, err)
    assert out.startswith("KeyboardInterrupt") and took < 1.0, (out, took)


ENDLESS_WRITER = """
import sys
block = b"1,2\\n" * 16384
try:
    with open(sys.argv[1], "wb") as f:
        while True:
            f.write(block)
except (BrokenPipeError, KeyboardInterrupt):
    pass
"""


@pytest.mark.parametrize("source", ["endless field", "endless records"])
def test_ctrl_c_stops_a_load_partway(tmp_path, source):
    # Neither load would ever end: one field of NUL bytes without end, or plain records
    # streaming in as fast as a pipe takes them.
    if source == "endless field":
        path, writer = "/dev/zero", None
    else:
        path = tmp_path / "edges"
        os.mkfifo(path)
        writer = subprocess.Popen([sys.executable, "-c", ENDLESS_WRITER, str(path)],
                                  stderr=subprocess.DEVNULL)
    try:
        child = start_child(LOAD_UNTIL_INTERRUPTED, path)
        out, err, took = interrupt(child, 0.8)
    finally:
        if writer is not None:
            writer.kill()
            writer.wait()
    assert child.returncode == 3, (out, err)
    assert out.startswith("KeyboardInterrupt") and took < 1.0, (out, took)


HANDLER_RETURNS = """
import signal, sys, tessarin
caught = []
signal.signal(signal.SIGUSR1, lambda *_: caught.append(1))
print("loading", flush=True)
g = tessarin._graph.Graph.from_csv(sys.argv[1], 100, ",")
print(len(caught), sum(map(len, g.nodes)), g.nodes[7][:3], flush=True)
"""


@under_sanitizer
def test_a_handler_that_returns_leaves_the_load_unchanged(tmp_path):
    fifo = tmp_path / "edges"
    os.mkfifo(fifo)
    child = start_child(HANDLER_RETURNS, fifo)
    # Signals arrive while the open waits for a writer and while reads wait for data.
    time.sleep(0.3)
    child.send_signal(signal.SIGUSR1)
    time.sleep(0.2)
    with open(fifo, "w") as f:
        for chunk in range(20):
            f.write("".join(f"{i % 100},{(i * 7 + chunk) % 100}\n" for i in range(1000)))
            f.flush()
            time.sleep(0.02)
            child.send_signal(signal.SIGUSR1)
    out, err = child.communicate(timeout=30)
    assert child.returncode == 0, err
    caught, edges, first = out.split(maxsplit=2)
    assert int(caught) >= 2 and int(edges) == 20_000
    assert first.strip() == str([(7 * 7 + 0) % 100, (107 * 7 + 0) % 100, (207 * 7 + 0) % 100])


# One record of a gigabyte costs no more memory than a short one: each field is decided as
# its bytes stream past.
HUGE_RECORDS = {
    "quoted field": (
        [b'"', (b"0" * (1 << 20), 1024), b'7",1\n'],
        None,
        [[], [], [], [], [], [], [], [1], [], []],
    ),
    "million fields": (
        [b"3,4", (b"," + b"x" * 1023, 1 << 20), b"\n5,6\n"],
        "CSV error: record 1 (line: 2, byte: 1073741828): found record with 2 fields, "
        "but the previous record has 1048578 fields",
        None,
    ),
}


@under_sanitizer
@pytest.mark.parametrize("pieces, message, lists", HUGE_RECORDS.values(), ids=HUGE_RECORDS.keys())
def test_a_gigabyte_record_loads_in_the_memory_of_a_short_one(tmp_path, pieces, message, lists):
    path = tmp_path / "huge.csv"
    with open(path, "wb") as f:
        for piece in pieces:
            if isinstance(piece, tuple):
                block, times = piece
                for _ in range(times):
                    f.write(block)
            else:
                f.write(piece)
    short = tmp_path / "short.csv"
    short.write_bytes(b"3,4\n")
    code = """
        import json, sys, tessarin
        def peak():
            with open("/proc/self/status") as f:
                return next(int(l.split()[1]) for l in f if l.startswith("VmHWM:")) * 1024
        Graph = tessarin._graph.Graph
        Graph.from_csv(sys.argv[2], 10, ",")
        before = peak()
        try:
            result = {"lists": Graph.from_csv(sys.argv[1], 10, ",").nodes}
        except ValueError as e:
            result = {"message": str(e)}
        result["growth"] = peak() - before
        print(json.dumps(result))
    """
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code), str(path), str(short)],
                          capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr
    result = json.loads(proc.stdout)
    assert result.get("message") == message and result.get("lists") == lists, result
    assert result["growth"] < 4 << 20, result
