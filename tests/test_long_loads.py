"""Loads that wait, that Ctrl-C can stop, and records that cannot swamp memory: from_csv
lets other threads run while a file keeps it waiting (a thread of the same process may be
the one feeding it), lets the interpreter's signal handlers run while it waits and between
buffers, raises what a handler raises, carries on when a handler returns, and reads a
record of any length in the memory of a short one."""
import json
import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from support import run_python, under_sanitizer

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


def in_dir(path):
    """The environment of a child whose temporary files go where pytest cleans up."""
    return {"TMPDIR": str(path)}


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


@pytest.mark.parametrize("waiting_for", ["a writer", "data"])
def test_ctrl_c_stops_a_load_waiting_on_a_fifo(tmp_path, waiting_for):
    fifo = tmp_path / "edges"
    os.mkfifo(fifo)
    child = start_child(LOAD_UNTIL_INTERRUPTED, fifo)
    writer = None
    if waiting_for == "data":  # a writer that has sent half a record and then nothing
        writer = open(fifo, "wb", buffering=0)
        writer.write(b"0,1\n1,")
    try:
        out, err, took = interrupt(child, 0.5)
    finally:
        if writer is not None:
            writer.close()
    assert child.returncode == 3, (out, err)
    assert out.startswith("KeyboardInterrupt") and took < 10, (out, took)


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
    assert out.startswith("KeyboardInterrupt") and took < 10, (out, took)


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
# its bytes stream past. What a load of a regular file holds whatever its records is the
# mapped window (4 MiB of the file's pages) and the reader's buffers.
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
    assert result["growth"] < 8 << 20, result


# Feeding the file from a thread of the loading process: the load must let that thread run,
# and must give exactly what a regular file of the same bytes gives, a failure's message and
# position included.
FED_BY_A_THREAD = """
import gzip, os, random, shutil, tempfile, threading, time, tessarin
Graph = tessarin._graph.Graph
source, content = {source!r}, {content!r}
rng = random.Random(5)
lines = [f"{{rng.randrange(500)}},{{rng.randrange(500)}}\\n" for _ in range(40_000)]
if content == "a bad record near the end":
    lines[-7] = "3,x\\n"
data = "".join(lines).encode()
work = tempfile.mkdtemp()

def outcome(path):
    try:
        return Graph.from_csv(path, 500, ",").nodes
    except ValueError as e:
        return str(e)

regular = os.path.join(work, "edges.csv")
with open(regular, "wb") as f:
    f.write(data)
expected = outcome(regular)

def feed(target):
    try:
        with open(target, "wb", buffering=0) as f:
            if source == "gzip through a pipe":
                with gzip.open(packed) as unpacked:
                    shutil.copyfileobj(unpacked, f)
            elif source == "slow writer":  # records split between writes, pauses between
                for at in range(0, len(data), 50_001):
                    f.write(data[at:at + 50_001])
                    time.sleep(0.02)
            else:
                f.write(data)
    except BrokenPipeError:  # the load stopped at the bad record
        pass

if source == "FIFO":
    path = target = os.path.join(work, "fifo")
    os.mkfifo(path)
else:
    if source == "gzip through a pipe":
        packed = os.path.join(work, "edges.csv.gz")
        with gzip.open(packed, "wb") as f:
            f.write(data)
    r, target = os.pipe()
    path = f"/dev/fd/{{r}}"
feeder = threading.Thread(target=feed, args=(target,))
feeder.start()
result = outcome(path)
feeder.join()
assert result == expected, result if isinstance(result, str) else "the lists differ"
print(type(result).__name__)
"""


@pytest.mark.parametrize("content", ["valid", "a bad record near the end"])
@pytest.mark.parametrize("source", ["FIFO", "pipe as /dev/fd/N", "gzip through a pipe", "slow writer"])
def test_a_thread_of_the_loading_process_feeds_the_file(tmp_path, source, content):
    proc = run_python(FED_BY_A_THREAD.format(source=source, content=content), in_dir(tmp_path))
    assert proc.stdout.split() == ["list" if content == "valid" else "str"]


# Ctrl-C from inside the process, while the load waits: a timer thread sends SIGINT to the
# process, or to itself, so that the handler runs in a thread that is not the one waiting
# (no interruption reaches the wait; the load's wake-up finds the handler's mark). Each
# gives KeyboardInterrupt at once, unchanged, with no file left open, and the next load works.
INTERRUPTED_WAIT = """
import os, signal, tempfile, threading, time, tessarin
Graph = tessarin._graph.Graph
waiting_for, receiver = {waiting_for!r}, {receiver!r}
work = tempfile.mkdtemp()
if waiting_for == "a FIFO's writer":
    path = os.path.join(work, "fifo")
    os.mkfifo(path)
else:  # half a record, and a writer that sends nothing more
    r, w = os.pipe()
    os.write(w, b"0,1\\n1,")
    path = f"/dev/fd/{{r}}"
def ctrl_c():
    if receiver == "the process":
        os.kill(os.getpid(), signal.SIGINT)
    else:
        signal.pthread_kill(threading.get_ident(), signal.SIGINT)
open_before = sorted(os.listdir("/proc/self/fd"))
threading.Timer(0.3, ctrl_c).start()
began = time.monotonic()
try:
    Graph.from_csv(path, 3, ",")
except KeyboardInterrupt as e:
    took = time.monotonic() - began
    assert type(e) is KeyboardInterrupt and e.args == (), repr(e)
assert took < 10, took
assert sorted(os.listdir("/proc/self/fd")) == open_before
small = os.path.join(work, "small.csv")
with open(small, "w") as f:
    f.write("0,1\\n")
assert Graph.from_csv(small, 2, ",").nodes == [[1], []]
"""


@pytest.mark.parametrize("receiver", ["the process", "another thread"])
@pytest.mark.parametrize("waiting_for", ["a FIFO's writer", "data from a pipe"])
def test_ctrl_c_from_a_thread_stops_a_waiting_load(tmp_path, waiting_for, receiver):
    run_python(INTERRUPTED_WAIT.format(waiting_for=waiting_for, receiver=receiver), in_dir(tmp_path))


def test_other_threads_run_while_a_load_waits(tmp_path):
    proc = run_python(env=in_dir(tmp_path), code="""
        import os, subprocess, sys, tempfile, threading, time, tessarin
        fifo = os.path.join(tempfile.mkdtemp(), "fifo")
        os.mkfifo(fifo)
        spins, stop = 0, False
        def spin():
            global spins
            while not stop:
                spins += 1
        spinner = threading.Thread(target=spin)
        spinner.start()
        before = spins
        time.sleep(0.1)
        in_a_tenth = spins - before
        # The writer is another process, so that the spinner is the only other thread.
        writer = subprocess.Popen([sys.executable, "-c", "import sys, time; time.sleep(0.5); "
                                   "open(sys.argv[1], 'wb').write(b'0,1\\\\n')", fifo])
        before = spins
        nodes = tessarin._graph.Graph.from_csv(fifo, 2, ",").nodes
        during = spins - before
        stop = True
        spinner.join()
        writer.wait()
        assert nodes == [[1], []], nodes
        print(in_a_tenth, during)
    """)
    # The load waits half a second or more; holding the lock, it would give the spinner one
    # switch interval (5 ms) at most.
    in_a_tenth, during = map(int, proc.stdout.split())
    assert during > in_a_tenth, proc.stdout


# Signal handlers run in the main thread only: Ctrl-C raises KeyboardInterrupt there at once
# (the waiting load holds no lock), while a load in another thread carries on to the end of
# its file.
def test_ctrl_c_leaves_a_load_in_another_thread_running(tmp_path):
    run_python(env=in_dir(tmp_path), code="""
        import os, signal, tempfile, threading, time, tessarin
        path = os.path.join(tempfile.mkdtemp(), "fifo")
        os.mkfifo(path)
        result, loaded = [], threading.Event()
        def load():
            result.append(tessarin._graph.Graph.from_csv(path, 2, ",").nodes)
            loaded.set()
        loader = threading.Thread(target=load)
        loader.start()
        threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT)).start()
        began = time.monotonic()
        try:
            loader.join()
        except KeyboardInterrupt:
            took = time.monotonic() - began
        # (Not is_alive(): before 3.13 an interrupted join() marks the thread as ended.)
        assert took < 10 and not loaded.is_set(), took
        with open(path, "wb") as f:
            f.write(b"0,1\\n1,0\\n")
        assert loaded.wait(timeout=30)
        assert result == [[[1], [0]]], result
    """)


AT_EXIT = """
import atexit, sys, threading, time, tessarin
daemon = sys.argv[2] == "daemon"
def load():
    print(tessarin._graph.Graph.from_csv(sys.argv[1], 2, ",").nodes, flush=True)
threading.Thread(target=load, daemon=daemon).start()
@atexit.register
def busy():  # Python code with the lock held up to the last moment of the exit
    end = time.monotonic() + 0.05
    while time.monotonic() < end:
        pass
time.sleep(0.3)
print("main leaves", flush=True)
"""

STREAMING_WRITER = """
import os, sys, time
fd = os.open(sys.argv[1], os.O_WRONLY)
try:
    while True:  # the load runs dry often, and takes the lock back each time data comes
        os.write(fd, b"1,0\\n" * 4096)
        time.sleep(0.0005)
except OSError:
    pass
"""

ONE_LATE_WRITE = """
import sys, time
time.sleep(1.0)
with open(sys.argv[1], "wb") as f:
    f.write(b"0,1\\n")
"""


# At exit a daemon thread's load is left behind, wherever it is, and the process exits at
# once and cleanly (a thread that would take the lock back while the interpreter shuts down
# waits for the end instead of ending the process); a non-daemon thread's load holds the
# exit up until its writer closes, like any non-daemon thread.
@pytest.mark.parametrize("thread, writer, output", [
    ("daemon", None, "main leaves"),
    ("daemon", STREAMING_WRITER, "main leaves"),
    ("non-daemon", ONE_LATE_WRITE, "main leaves\n[[1], []]"),
], ids=["daemon waiting for a writer", "daemon loading a stream", "non-daemon"])
def test_exit_with_a_load_in_a_thread(tmp_path, thread, writer, output):
    # Whether the stream's load is taking the lock back as the exit begins is a matter of
    # timing: a few attempts.
    for attempt in range(4 if writer is STREAMING_WRITER else 1):
        fifo = tmp_path / f"edges{attempt}"
        os.mkfifo(fifo)
        feeder = writer and subprocess.Popen([sys.executable, "-c", writer, str(fifo)],
                                             stderr=subprocess.DEVNULL)
        try:
            child = subprocess.run([sys.executable, "-c", AT_EXIT, str(fifo), thread],
                                   capture_output=True, text=True, timeout=60)
        finally:
            if feeder:
                feeder.kill()
                feeder.wait()
        assert child.returncode == 0, (child.returncode, child.stderr)
        assert child.stdout.strip() == output and child.stderr == "", child


# A load that waits, in a second interpreter, with the module never imported by the main
# one (whose exit alone the loads' exit handshake follows): it finishes like any other.
IN_A_SECOND_INTERPRETER = """
import os, sys, threading, time
try:
    import _interpreters  # 3.13 on
    interpreter = _interpreters.create("legacy")
    run = _interpreters.exec
except ImportError:
    import _xxsubinterpreters as _interpreters
    try:
        interpreter = _interpreters.create(isolated=False)  # 3.12
    except TypeError:
        interpreter = _interpreters.create()
    run = _interpreters.run_string
r, w = os.pipe()
def late_writer():
    time.sleep(0.5)
    os.write(w, b"0,1\\n1,0\\n")
    os.close(w)
threading.Thread(target=late_writer).start()
failure = run(interpreter, f'''
import tessarin
print(tessarin._graph.Graph.from_csv("/dev/fd/{r}", 2, ",").nodes, flush=True)
''')
assert failure is None, failure
_interpreters.destroy(interpreter)
assert "tessarin" not in sys.modules
"""


def test_a_load_waits_in_a_second_interpreter():
    proc = run_python(IN_A_SECOND_INTERPRETER)
    assert (proc.stdout, proc.stderr) == ("[[1], [0]]\n", ""), proc


# A terminal whose other end goes away mid-load is a read error, as a blocking read of it
# reports, not the end of a shorter file.
def test_a_terminal_that_hangs_up_is_a_read_error():
    run_python("""
        import os, subprocess, sys, tessarin
        master, slave = os.openpty()
        name = os.ttyname(slave)
        os.close(slave)
        typist = subprocess.Popen([sys.executable, "-c",
            f"import os, time; time.sleep(1); os.write({master}, b'0,1\\\\n1,0\\\\n'); "
            f"time.sleep(0.2); os.close({master})"], pass_fds=[master])
        os.close(master)
        try:
            tessarin._graph.Graph.from_csv(name, 2, ",")
        except ValueError as e:
            assert str(e) == "Input/output error (os error 5)", e
        else:
            raise AssertionError("a hung-up terminal loaded as a whole file")
        typist.wait()
    """)


# A regular file is mapped a window at a time. Another process cutting it short mid-load
# would make the next read of a page past its new end a SIGBUS: the load must fail with a
# clear message instead, and a SIGBUS that is not the load's must end the process as it
# would with no load under way. The cut, or the stray fault, comes from a Python signal
# handler, which runs at the load's checks between buffers, once the file shows among the
# process's mappings; faulthandler is on, as under pytest.
DURING_A_LOAD = """
import faulthandler, mmap, os, signal, sys, tessarin
faulthandler.enable()
path, what = sys.argv[1], sys.argv[2]
with open(path, "wb") as f:
    f.write(b"1,2\\n" * 5_000_000)

def stray_fault():
    other = path + ".other"
    with open(other, "wb") as f:
        f.write(b"x" * 8192)
    fd = os.open(other, os.O_RDWR)
    view = mmap.mmap(fd, 8192, prot=mmap.PROT_READ)
    os.ftruncate(fd, 0)
    print("faulting", flush=True)
    view[5000]

def on_timer(*_):
    with open("/proc/self/maps") as maps:
        if path not in maps.read():
            return  # not loading yet
    signal.setitimer(signal.ITIMER_REAL, 0)
    if what.startswith("the file cut short"):
        if what.endswith("SIGBUS taken over first"):
            faulthandler.disable()
            faulthandler.enable()  # in front of the load's handler
        elif what.endswith("SIGBUS blocked first"):
            signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGBUS])
        os.truncate(path, 1000)
    else:
        stray_fault()

if what == "a stray fault, no load":
    stray_fault()
signal.signal(signal.SIGALRM, on_timer)
signal.setitimer(signal.ITIMER_REAL, 0.001, 0.001)
try:
    g = tessarin._graph.Graph.from_csv(path, 3, ",")
except ValueError as e:
    print(e)
else:
    print("loaded", sum(map(len, g.nodes)))
signal.setitimer(signal.ITIMER_REAL, 0)
print(tessarin._graph.Graph.from_csv(path, 3, ",").nodes if os.path.getsize(path) < 2000 else "")
"""


# Under the sanitizer its own SIGBUS handler, not the default action, ends the process.
@pytest.mark.parametrize("what", [
    "the file cut short",
    "the file cut short, SIGBUS taken over first",
    "the file cut short, SIGBUS blocked first",
    pytest.param("a stray fault during a load", marks=under_sanitizer),
    pytest.param("a stray fault, no load", marks=under_sanitizer),
])
def test_sigbus_during_a_mapped_load(tmp_path, what):
    proc = subprocess.run([sys.executable, "-c", DURING_A_LOAD, str(tmp_path / "edges.csv"), what],
                          capture_output=True, text=True, timeout=120)
    if what.startswith("the file cut short"):
        assert proc.returncode == 0 and proc.stderr == "", proc
        # What is left of the file loads afterwards.
        assert proc.stdout.splitlines() == ["file shrank while it was being read",
                                            str([[], [2] * 250, []])], proc.stdout
    else:
        # As without the loader: faulthandler's report, then the default action.
        assert proc.returncode == -signal.SIGBUS, proc
        assert proc.stdout == "faulting\n" and "Fatal Python error: Bus error" in proc.stderr, proc


# faulthandler enabled between two loads, then disabled, leaves the load's handler in front
# with a predecessor that no longer reports anything: a stray fault must still end the
# process (the default action), not go round between the two for ever.
STALE_PREDECESSOR = """
import faulthandler, mmap, os, sys, tessarin
path = sys.argv[1]
with open(path, "w") as f:
    f.write("0,1\\n")
tessarin._graph.Graph.from_csv(path, 2, ",")
faulthandler.enable()
tessarin._graph.Graph.from_csv(path, 2, ",")
faulthandler.disable()
with open(path + ".other", "wb") as f:
    f.write(b"x" * 8192)
fd = os.open(path + ".other", os.O_RDWR)
view = mmap.mmap(fd, 8192, prot=mmap.PROT_READ)
os.ftruncate(fd, 0)
print("faulting", flush=True)
view[5000]
"""


@under_sanitizer
def test_a_stray_fault_after_faulthandler_came_and_went(tmp_path):
    proc = subprocess.run([sys.executable, "-c", STALE_PREDECESSOR, str(tmp_path / "edges.csv")],
                          capture_output=True, text=True, timeout=60)
    assert proc.returncode == -signal.SIGBUS and proc.stdout == "faulting\n", proc
    assert "Fatal Python error" not in proc.stderr, proc
