"""Graph.from_csv: the edge-list file format, record positions in messages, buffer
boundaries, operating-system failures, and the class method's own arguments."""

import os
import subprocess
import sys
from pathlib import Path

import pytest

import tessarin

Graph = tessarin._graph.Graph  # a submodule attribute, not an importable module

DATA = Path(__file__).resolve().parents[2] / "shared" / "data"
# The bytes the scanner takes at a time, read or mapped, and a mapped file's window: records
# are placed across both on purpose.
BUFFER = 1 << 16
WINDOW = 1 << 22


def load(tmp_path, content, size=3, delimiter=","):
    path = tmp_path / "edges.csv"
    path.write_bytes(content)
    return Graph.from_csv(str(path), size, delimiter).nodes


def deserialize(record, line, byte, detail):
    return f"CSV deserialize error: record {record} (line: {line}, byte: {byte}): {detail}"


def bad_field(field, detail, record=0, line=1, byte=0):
    return deserialize(record, line, byte, f"field {field}: {detail}")


INVALID = "invalid digit found in string"
EMPTY = "cannot parse integer from empty string"
TOO_LARGE = "number too large to fit in target type"
SHORT = deserialize(0, 1, 0, "invalid length 1, expected a tuple of size 2")
EMPTY3 = [[], [], []]


# (file bytes, size, delimiter, successor lists or the ValueError message)
FORMAT = {
    # records, line ends, empty lines
    "empty file": (b"", 3, ",", EMPTY3),
    "only line ends": (b"\r\n\n\r\r\n", 3, ",", EMPTY3),
    "only a byte-order mark": (b"\xef\xbb\xbf", 3, ",", EMPTY3),
    "lf records": (b"0,1\n1,2\n0,1\n", 3, ",", [[1, 1], [2], []]),
    "no final line end": (b"0,1\n1,2\n0,1", 3, ",", [[1, 1], [2], []]),
    "mixed line ends and blank lines": (
        b"\n\r\n0,1\r\n1,2\r0,2\n\n\r\n\r2,0\r\n\n",
        3, ",", [[1, 2], [2], [0]],
    ),
    "a line of one space is a record": (
        b"0,1\n \n", 3, ",",
        "CSV error: record 1 (line: 2, byte: 4): found record with 1 fields, "
        "but the previous record has 2 fields",
    ),
    "order, duplicates and self-loops kept": (
        b"0,2\n0,1\n2,2\n0,2\n", 3, ",", [[2, 1, 2], [], [2]],
    ),
    # node ids
    "header line is data": (b"source,target\n0,1\n", 3, ",", bad_field(0, INVALID)),
    "spaces are not trimmed": (b"0, 1", 3, ",", bad_field(1, INVALID)),
    "hexadecimal": (b"0x1f,0x0A", 32, ",", [[]] * 31 + [[10]]),
    "plus after 0x": (b"0x+10,+2", 17, ",", [[]] * 16 + [[2]]),
    "leading zeros": (b"007,0000", 8, ",", [[]] * 7 + [[0]]),
    "plus before 0x": (b"+0x10,0", 17, ",", bad_field(0, INVALID)),
    "upper-case 0X": (b"0X10,0", 17, ",", bad_field(0, INVALID)),
    "minus sign": (b"-1,0", 3, ",", bad_field(0, INVALID)),
    "hex digit in decimal": (b"1,a", 3, ",", bad_field(1, INVALID)),
    "digit past f in hex": (b"0x1g,0", 3, ",", bad_field(0, INVALID)),
    "empty target": (b"0,", 3, ",", bad_field(1, EMPTY)),
    "empty source": (b",0", 3, ",", bad_field(0, EMPTY)),
    "only 0x": (b"0x,0", 3, ",", bad_field(0, EMPTY)),
    "only plus": (b"+,0", 3, ",", bad_field(0, EMPTY)),
    "only 0x+": (b"1,0x+", 3, ",", bad_field(1, EMPTY)),
    "largest id decodes": (
        b"18446744073709551615,0", 3, ",",
        "Node with id 18446744073709551615 does not fit in Graph of size 3.",
    ),
    "largest hex id decodes": (
        b"0,0xFFFFffffFFFFffff", 3, ",",
        "Node with id 18446744073709551615 does not fit in Graph of size 3.",
    ),
    "one past the largest id": (b"18446744073709551616,0", 3, ",", bad_field(0, TOO_LARGE)),
    "one past the largest hex id": (b"0,0x10000000000000000", 3, ",", bad_field(1, TOO_LARGE)),
    "overflow met before the bad digit": (b"99999999999999999999x,0", 3, ",", bad_field(0, TOO_LARGE)),
    "bad digit met before the overflow": (b"1x999999999999999999999,0", 3, ",", bad_field(0, INVALID)),
    "bad digit right after the largest id": (b"18446744073709551615x,0", 3, ",", bad_field(0, INVALID)),
    "zero-padded largest id": (b"0000018446744073709551615,0", 3, ",",
                               "Node with id 18446744073709551615 does not fit in Graph of size 3."),
    # one field, field counts
    "one field": (b"7", 3, ",", SHORT),
    "one field that is no id fails on field 0": (b"x", 3, ",", bad_field(0, INVALID)),
    "every record one field": (b"1\n2\n", 3, ",", SHORT),
    "more fields than the first record": (
        b"0,1\n1,2,3\n", 3, ",",
        "CSV error: record 1 (line: 2, byte: 4): found record with 3 fields, "
        "but the previous record has 2 fields",
    ),
    "third column ignored": (b"0,1,w\n1,2,x\n", 3, ",", [[1], [2], []]),
    "fewer fields than the first record": (
        b"0,1,\n1,2\n", 3, ",",
        "CSV error: record 1 (line: 2, byte: 5): found record with 2 fields, "
        "but the previous record has 3 fields",
    ),
    "field count checked before the ids": (
        b"0,1\nx\n", 3, ",",
        "CSV error: record 1 (line: 2, byte: 4): found record with 1 fields, "
        "but the previous record has 2 fields",
    ),
    # quoting
    "quoted ids": (b'"1","2"', 3, ",", [[], [2], []]),
    "delimiter inside quotes": (b'"1,2",0', 3, ",", bad_field(0, INVALID)),
    "doubled quote is content": (b'"1""2",0', 3, ",", bad_field(0, INVALID)),
    "content after the closing quote": (b'"1"2,0', 13, ",", [[]] * 12 + [[0]]),
    "quote inside an unquoted field is content": (b'1"2,0', 3, ",", bad_field(0, INVALID)),
    "file ends inside quotes": (b'1,"2', 3, ",", [[], [2], []]),
    "line ends inside quotes count as lines": (
        b'0,1,"a\nb\r\nc"\r\n1,2,c\n2,x,d\n', 3, ",", bad_field(1, INVALID, 2, 5, 20),
    ),
    # record positions
    "positions with lf": (b"0,1\n2,x\n", 3, ",", bad_field(1, INVALID, 1, 2, 4)),
    "positions with cr lf": (b"0,1\r\n2,x\r\n", 3, ",", bad_field(1, INVALID, 1, 1, 4)),
    "positions with cr": (b"0,1\r2,x\r", 3, ",", bad_field(1, INVALID, 1, 1, 4)),
    "after empty lines": (b"0,1\n\n\n2,x\n", 3, ",", bad_field(1, INVALID, 1, 2, 4)),
    "after cr lf empty lines": (b"0,1\r\n\r\n\r\n2,x", 3, ",", bad_field(1, INVALID, 1, 1, 4)),
    "third record": (b"0,1\n1,2\n2,x\n", 3, ",", bad_field(1, INVALID, 2, 3, 8)),
    "leading empty lines belong to the first record": (b"\n\n0,x", 3, ",", bad_field(1, INVALID)),
    # byte-order mark
    "byte-order mark counts in offsets": (
        b"\xef\xbb\xbf0,1\n1,x\n", 3, ",", bad_field(1, INVALID, 1, 2, 7),
    ),
    "byte-order mark elsewhere is content": (
        b"0,1\n\xef\xbb\xbf1,2\n", 3, ",", bad_field(0, INVALID, 1, 2, 4),
    ),
    "half a byte-order mark is content": (
        b"\xef\xbb0,1", 3, ",",
        "CSV parse error: record 0 (line 1, field: 0, byte: 0): "
        "invalid utf-8: invalid UTF-8 in field 0 near byte index 0",
    ),
    # text encoding
    "invalid utf-8": (
        b"0,1\n2,\xff\n", 3, ",",
        "CSV parse error: record 1 (line 2, field: 1, byte: 4): "
        "invalid utf-8: invalid UTF-8 in field 1 near byte index 0",
    ),
    "utf-8 checked before the ids": (
        b"x,\xff", 3, ",",
        "CSV parse error: record 0 (line 1, field: 1, byte: 0): "
        "invalid utf-8: invalid UTF-8 in field 1 near byte index 0",
    ),
    "valid utf-8 that is no id": (b"0,\xc3\xa9", 3, ",", bad_field(1, INVALID)),
    # ranges
    "target out of range": (b"0,1\n1,5\n", 3, ",", "Node with id 5 does not fit in Graph of size 3."),
    "source out of range": (b"5,1", 3, ",", "Node with id 5 does not fit in Graph of size 3."),
    "the larger id is named": (b"4,7", 3, ",", "Node with id 7 does not fit in Graph of size 3."),
    "decoding before range": (b"9,x", 3, ",", bad_field(1, INVALID)),
    "size 0, empty file": (b"", 0, ",", []),
    "size 0, one edge": (b"0,0", 0, ",", "Node with id 0 does not fit in Graph of size 0."),
    # other delimiters and their precedence
    "tab": (b"0\t1\n", 3, "\t", [[1], [], []]),
    "comma is content with a tab delimiter": (b"0,1", 3, "\t", bad_field(0, INVALID)),
    "nul byte": (b"0\x001\n1\x002", 3, "\x00", [[1], [2], []]),
    "lf delimiter": (b"0\n1\r2\n3", 4, "\n", [[1], [], [3], []]),
    "lf delimiter skipped at record start": (b"\n\r\n0\n1\r\n", 3, "\n", [[1], [], []]),
    "lf delimiter counts lines": (b"0\n1\r2\nx\r", 3, "\n", bad_field(1, INVALID, 1, 2, 4)),
    "cr delimiter": (b"0\r1\n\r2\r0", 3, "\r", [[1], [], [0]]),
    "quote delimiter splits unquoted fields": (b'0"1\n1"2', 3, '"', [[1], [2], []]),
    "quote delimiter still opens quotes": (b'"0"\n', 3, '"', SHORT),
    "quote delimiter still doubles in quotes": (
        b'2"1\n"0""1"\n', 3, '"',
        "CSV error: record 1 (line: 2, byte: 4): found record with 1 fields, "
        "but the previous record has 2 fields",
    ),
    "digit delimiter": (b"10203", 4, "0", [[], [2], [], []]),
    "x delimiter splits 0x": (b"0x1", 3, "x", [[1], [], []]),
    "plus delimiter": (b"+1+2", 3, "+", bad_field(0, EMPTY)),
}


@pytest.mark.parametrize(("content", "size", "delimiter", "expected"),
                         FORMAT.values(), ids=FORMAT.keys())
def test_format(tmp_path, content, size, delimiter, expected):
    if isinstance(expected, str):
        with pytest.raises(ValueError) as caught:
            load(tmp_path, content, size, delimiter)
        assert str(caught.value) == expected
        assert type(caught.value) is ValueError
    else:
        assert load(tmp_path, content, size, delimiter) == expected


@pytest.mark.parametrize(("field", "valid"), [
    (b"\xff", 0),
    (b"ab\xc3\xa9\xff", 4),            # after a valid two-byte character
    (b"\xc0\x80", 0),                  # overlong NUL
    (b"\xe0\x80\xaf", 0),              # overlong three-byte form
    (b"\xed\xa0\x80", 0),              # surrogate
    (b"\xf4\x90\x80\x80", 0),          # above U+10FFFF
    (b"\xf0\x9f\x98\x80\x80", 4),      # a continuation byte with no lead
    (b"ab\xe2\x82", 2),                # truncated at the end of the field
    (b'"\xe2\x82"', 0),                # truncated at the closing quote
    (b"\xe2\x82", 0),                  # truncated at the delimiter
])
def test_utf8_near_byte_index(tmp_path, field, valid):
    # In the third column, which is never decoded but must be text all the same.
    content = b"0,1,x,y\n1,2," + field + b",y\n"
    with pytest.raises(ValueError) as caught:
        load(tmp_path, content)
    assert str(caught.value) == (
        f"CSV parse error: record 1 (line 2, field: 2, byte: 8): "
        f"invalid utf-8: invalid UTF-8 in field 2 near byte index {valid}"
    )


def test_valid_utf8_in_other_columns_loads(tmp_path):
    content = "0,1,é\n1,2,\U0001F600\n2,0,\uFFFF\n".encode()
    assert load(tmp_path, content) == [[1], [2], [0]]


# ---- records across the reader's buffer ----------------------------------------------------

def filler(length, line_end):
    """Valid records 0 -> 1 that fill exactly `length` bytes; how many there are."""
    record = b"0,1" + line_end
    count = length // len(record) - 1
    rest = length - count * len(record)
    # One record widened with leading zeros takes up the remainder.
    wide = b"0" * (rest - len(record)) + record
    return wide + record * count, count + 1


@pytest.mark.parametrize("line_end", [b"\n", b"\r\n"], ids=["lf", "crlf"])
@pytest.mark.parametrize("start", [*range(BUFFER - 12, BUFFER + 3), *range(WINDOW - 12, WINDOW + 3)])
def test_record_across_the_buffer_boundary(tmp_path, line_end, start):
    head, count = filler(start, line_end)
    assert len(head) == start
    assert load(tmp_path, head + b"1,2" + line_end + b"2,0") == [[1] * count, [2], [0]]

    with pytest.raises(ValueError) as caught:
        load(tmp_path, head + b"1,0x2g" + line_end)
    # With CR LF the record starts at the LF that the previous record left behind.
    byte = start - 1 if line_end == b"\r\n" else start
    line = 1 + head[:byte].count(b"\n")
    assert str(caught.value) == bad_field(1, INVALID, count, line, byte)


def test_byte_order_mark_and_line_ends_across_the_boundary(tmp_path):
    # A CR LF pair split by the boundary, then blank lines reaching into the next chunk.
    head, count = filler(BUFFER - 2, b"\r\n")
    content = b"\xef\xbb\xbf" + head
    assert content[BUFFER - 1:BUFFER + 1] == b"\r\n"
    content += b"\r\n\n" * 5 + b"1,x"
    with pytest.raises(ValueError) as caught:
        load(tmp_path, content)
    byte = BUFFER
    assert str(caught.value) == bad_field(1, INVALID, count, 1 + content[:byte].count(b"\n"), byte)


def test_records_longer_than_the_buffer(tmp_path):
    zeros = b"0" * (3 * BUFFER)
    long_quoted = b'"' + b"a\n" * (2 * BUFFER) + b'"'
    content = (zeros + b"1," + zeros + b"2,x\n"
               + b"2,0," + long_quoted + b"\n"
               + b"0,2,y\n")
    assert load(tmp_path, content) == [[2], [2], [0]]

    bad = b"0,1,x\n" + b"1," + zeros + b"x,y\n"
    with pytest.raises(ValueError) as caught:
        load(tmp_path, bad)
    assert str(caught.value) == bad_field(1, INVALID, 1, 2, 6)

    after_long = b"0,1," + long_quoted + b"\n1,x,y\n"
    with pytest.raises(ValueError) as caught:
        load(tmp_path, after_long)
    assert str(caught.value) == bad_field(1, INVALID, 1, 2 + 2 * BUFFER, len(long_quoted) + 5)


def test_many_records_over_many_chunks(tmp_path):
    size = 1000
    edges = [((i * 7919) % size, (i * 104729 + 3) % size) for i in range(30000)]
    lines = []
    for i, (u, v) in enumerate(edges):
        # Mostly plain records, with every few an odd one: hex, quotes, plus, blank lines.
        form = i % 11
        if form == 3:
            lines.append(f"0x{u:x},+{v}\r\n")
        elif form == 5:
            lines.append(f'"{u}",{v}\n\n')
        elif form == 7:
            lines.append(f"{u:08d},{v}\r")
        else:
            lines.append(f"{u},{v}\n")
    expected = [[] for _ in range(size)]
    for u, v in edges:
        expected[u].append(v)
    assert load(tmp_path, "".join(lines).encode(), size) == expected


def test_loads_from_a_pipe(tmp_path):
    """A FIFO cannot be read twice, and splits the data as its writer does: a byte-order
    mark in three reads, records cut anywhere. The writer is another process, since the
    load holds the interpreter lock while it waits for data."""
    path = tmp_path / "edges.fifo"
    os.mkfifo(path)
    content = b"\xef\xbb\xbf0,1\r\n1,2\n" + b"2,0\n" * 3000 + b'"1","0"'
    cuts = [0, 1, 2, 5, 9, *range(9 + 997, len(content), 997), len(content)]
    pieces = [content[a:b] for a, b in zip(cuts, cuts[1:])]
    writer = subprocess.Popen([sys.executable, "-c", (
        "import os, sys, time\n"
        "pieces = eval(sys.stdin.read())\n"
        f"fd = os.open({str(path)!r}, os.O_WRONLY)\n"
        "for piece in pieces:\n"
        "    os.write(fd, piece)\n"
        "    time.sleep(0.002)\n"
    )], stdin=subprocess.PIPE)
    writer.stdin.write(repr(pieces).encode())
    writer.stdin.close()
    try:
        nodes = Graph.from_csv(str(path), 3, ",").nodes
    finally:
        writer.kill()
        writer.wait()
    assert nodes == [[1], [2, 0], [0] * 3000]


# ---- operating-system failures ---------------------------------------------------------------

def test_missing_file(tmp_path):
    for path in (str(tmp_path / "missing.csv"), ""):
        with pytest.raises(ValueError) as caught:
            Graph.from_csv(path, 3, ",")
        assert str(caught.value) == "No such file or directory (os error 2)"


def test_directory_fails_on_the_first_read(tmp_path):
    with pytest.raises(ValueError) as caught:
        Graph.from_csv(str(tmp_path), 3, ",")
    assert str(caught.value) == "Is a directory (os error 21)"


def test_nul_in_path(tmp_path):
    with pytest.raises(ValueError) as caught:
        Graph.from_csv(str(tmp_path / "a\x00b.csv"), 3, ",")
    assert str(caught.value) == "data provided contains a nul byte"


@pytest.mark.skipif(os.geteuid() == 0, reason="root reads files whatever their mode")
def test_unreadable_file(tmp_path):
    path = tmp_path / "secret.csv"
    path.write_bytes(b"0,1\n")
    path.chmod(0)
    with pytest.raises(ValueError) as caught:
        Graph.from_csv(str(path), 3, ",")
    assert str(caught.value) == "Permission denied (os error 13)"


def test_utf8_file_name(tmp_path):
    # The path reaches the system as the UTF-8 bytes of the str.
    path = tmp_path / "kanten-é.csv"
    path.write_bytes(b"0,1")
    assert Graph.from_csv(str(path), 2, ",").nodes == [[1], []]


def open_descriptors():
    return len(os.listdir("/proc/self/fd"))


@pytest.mark.skipif(not Path("/proc/self/fd").is_dir(), reason="needs /proc")
@pytest.mark.parametrize("content", [b"0,1\n1,2\n", b"0,1\n1,x\n", b"0,1\n1,7\n"],
                         ids=["loads", "bad record", "out of range"])
def test_file_closed_after_every_load(tmp_path, content):
    path = tmp_path / "edges.csv"
    path.write_bytes(content)
    before = open_descriptors()
    for _ in range(50):
        try:
            Graph.from_csv(str(path), 3, ",")
        except ValueError:
            pass
    assert open_descriptors() == before


# ---- the real files ---------------------------------------------------------------------------

REAL = [("facebook_combined.txt", 4039, 176468), ("oregon1_010331.txt", 10670, 44004)]


@pytest.mark.skipif(not DATA.is_dir(), reason="shared data not beside the checkout")
@pytest.mark.parametrize(("name", "size", "arcs"), REAL)
def test_real_files(tmp_path, name, size, arcs):
    data = (DATA / name).read_bytes()
    with pytest.raises(ValueError) as caught:
        Graph.from_csv(str(DATA / name), size, " ")
    assert str(caught.value) == SHORT  # the first line is the node count alone

    lines = data.splitlines(keepends=True)
    assert lines[0].strip() == str(size).encode() and lines[-1].strip() == b"-1"
    body = b"".join(lines[1:-1])
    expected = [[] for _ in range(size)]
    for line in body.splitlines():
        source, target, _ = line.split(b" ")
        expected[int(source)].append(int(target))
    nodes = load(tmp_path, body, size, " ")
    assert sum(map(len, nodes)) == arcs
    assert nodes == expected


# ---- the class method ------------------------------------------------------------------------

@pytest.fixture
def edges_file(tmp_path):
    path = tmp_path / "edges.csv"
    path.write_bytes(b"0;1\n1;2\n")
    return str(path)


@pytest.mark.parametrize("delimiter", ["", ";;", "é", "\u20ac", "\U0001F600", ", "])
def test_invalid_delimiter(tmp_path, delimiter):
    # Refused before the file is looked at: a missing file does not change the error.
    for path in (str(tmp_path / "missing.csv"), str(tmp_path)):
        with pytest.raises(AttributeError) as caught:
            Graph.from_csv(path, 3, delimiter)
        assert str(caught.value) == (
            f"Invalid delimiter: {delimiter}. Delimiter must be a single ASCII-character."
        )


def test_size_conversion_comes_before_the_delimiter_check(tmp_path):
    with pytest.raises(OverflowError):
        Graph.from_csv(str(tmp_path / "missing.csv"), -1, ";;")
    with pytest.raises(TypeError):
        Graph.from_csv(str(tmp_path / "missing.csv"), "3", ";;")


@pytest.mark.parametrize(("path", "message"), [
    (b"e.csv", "Can't convert b'e.csv' to PyString"),
    (Path("e.csv"), "Can't convert PosixPath('e.csv') to PyString"),
    (None, "Can't convert None to PyString"),
])
def test_path_must_be_str(path, message):
    with pytest.raises(TypeError) as caught:
        Graph.from_csv(path, 3, ",")
    assert str(caught.value) == message


def test_unencodable_path_and_delimiter():
    with pytest.raises(UnicodeEncodeError):
        Graph.from_csv("e\udc80.csv", 3, ",")
    with pytest.raises(UnicodeEncodeError):
        Graph.from_csv("e.csv", 3, "\udc80")


def test_delimiter_must_be_str(edges_file):
    with pytest.raises(TypeError) as caught:
        Graph.from_csv(edges_file, 3, b";")
    assert str(caught.value) == "Can't convert b';' to PyString"


@pytest.mark.parametrize(("args", "kwargs", "message"), [
    ((), {}, "ZiZirer.from_csv() missing required positional argument: path"),
    (("e.csv", 3), {}, "ZiZirer.from_csv() missing required positional argument: delimiter"),
    (("e.csv",), {"delimiter": ","}, "ZiZirer.from_csv() missing required positional argument: size"),
    (("e.csv", 3, ",", 0), {}, "ZiZirer.from_csv() takes at most 3 positional arguments (4 given)"),
    (("e.csv", 3, ","), {"sep": ";"}, "ZiZirer.from_csv() got an unexpected keyword argument: sep"),
    (("e.csv", 3), {"size": 3, "delimiter": ","},
     "ZiZirer.from_csv() got multiple values for argument: size"),
])
def test_argument_binding(args, kwargs, message):
    with pytest.raises(TypeError) as caught:
        Graph.from_csv(*args, **kwargs)
    assert str(caught.value) == message


def test_keywords_in_any_order(edges_file):
    expected = [[1], [2], []]
    assert Graph.from_csv(edges_file, 3, ";").nodes == expected
    assert Graph.from_csv(delimiter=";", size=3, path=edges_file).nodes == expected
    assert Graph.from_csv(edges_file, delimiter=";", size=3).nodes == expected


def test_result_is_a_new_plain_graph(edges_file):
    existing = Graph(2)
    loaded = existing.from_csv(edges_file, 4, ";")
    assert type(loaded) is Graph and loaded is not existing
    assert loaded.size == 4 and loaded.nodes == [[1], [2], [], []]
    assert existing.nodes == [[], []]


def test_size_counts_nodes_that_no_record_names(tmp_path):
    assert load(tmp_path, b"", 4) == [[], [], [], []]
    assert load(tmp_path, b"1,0\n", 5) == [[], [0], [], [], []]


def test_accepted_delimiters(tmp_path):
    for delimiter in (",", "\t", ";", "\x00", " ", "|"):
        content = f"0{delimiter}1\n2{delimiter}0\n".encode()
        assert load(tmp_path, content, 3, delimiter) == [[1], [], [0]]


def test_size_too_large_to_count_faults_before_the_file_is_opened(tmp_path):
    # 2^64 - 1 lists cannot even be counted in bytes; this is an internal fault, not a
    # load failure, and it comes before the (missing) file would be opened.
    with pytest.raises(BaseException) as caught:
        Graph.from_csv(str(tmp_path / "missing.csv"), 2**64 - 1, ",")
    assert type(caught.value).__name__ == "PanicException"
    assert str(caught.value) == "capacity overflow"


def test_size_too_large_to_hold_is_a_memory_error(tmp_path):
    with pytest.raises(MemoryError):
        Graph.from_csv(str(tmp_path / "missing.csv"), 2**56, ",")
