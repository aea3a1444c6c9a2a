"""Load an edge list, and when it is refused, point at the offending line the way a
compiler points at a syntax error.

The bundled data/bad_edges.csv uses -1 for "no next stop", which is not a node id:

    $ python examples/bad_file.py
    bad_edges.csv:8: record 6, field 1: invalid digit found in string
        6,-1
          ^^

Check a file of your own:  python examples/bad_file.py PATH SIZE [DELIMITER]
(a delimiter of \\t, or the word tab, means a tab).
"""
from __future__ import annotations

import pathlib
import re
import sys

import tessarin

Graph = tessarin._graph.Graph  # `_graph` is an attribute of the module, not a submodule to import

BUNDLED = pathlib.Path(__file__).with_name("data") / "bad_edges.csv"
BOM = b"\xef\xbb\xbf"

# Every message about one record names its position in one of these two shapes:
#   ... record 6 (line: 7, byte: 24): ...                     (field count, decoding)
#   ... record 1 (line 2, field: 1, byte: 4): ...             (text that is not UTF-8)
POSITION = re.compile(r"record (\d+) \(line:? (\d+), (?:field: (\d+), )?byte: (\d+)\): (.*)")
FIELD = re.compile(r"field (\d+): (.*)")


def locate(data: bytes, line: int, byte: int) -> tuple[int, bytes]:
    """The line number and the text of the record whose reading began at `byte`.

    The reported position is where reading began: right after the previous record's
    line end, so still before the LF of a CR LF pair and before any empty lines, which
    the reader skips. Skip them here too, counting each LF, to land on the record itself.
    """
    if byte == 0 and data.startswith(BOM):
        byte = len(BOM)
    while byte < len(data) and data[byte] in b"\r\n":
        line += data[byte] == ord("\n")
        byte += 1
    end = byte
    while end < len(data) and data[end] not in b"\r\n":
        end += 1
    # A quoted field may hold line ends; the first line of such a record is shown.
    return line, data[byte:end]


def underline(text: str, delimiter: str, field: int) -> str:
    """Carets under field `field` (0-based), splitting naively on the delimiter."""
    fields = text.split(delimiter)
    if field >= len(fields):
        return ""
    start = sum(len(f) + len(delimiter) for f in fields[:field])
    return " " * start + "^" * max(1, len(fields[field]))


def report(path: pathlib.Path, delimiter: str, message: str) -> None:
    found = POSITION.search(message)
    if found is None:
        # The file could not be opened or read, or an id is not below the size: these
        # messages carry no position ("Node with id 12 does not fit in Graph of size 10.").
        print(f"{path.name}: {message}")
        return
    record, line, bad_text_field, byte = (int(g) if g else None for g in found.groups()[:4])
    detail = found.group(5)
    assert record is not None and line is not None and byte is not None
    line, text = locate(path.read_bytes(), line, byte)
    shown = text.decode("utf-8", errors="replace")

    field = bad_text_field
    decoded = FIELD.match(detail)
    if decoded:
        field, detail = int(decoded.group(1)), decoded.group(2)
    where = f"record {record}" + (f", field {field}" if field is not None else "")
    print(f"{path.name}:{line}: {where}: {detail}")
    print(f"    {shown}")
    if field is not None and len(delimiter) == 1:
        print(f"    {underline(shown, delimiter, field)}")


def main() -> int:
    if len(sys.argv) > 2:
        path, size = pathlib.Path(sys.argv[1]), int(sys.argv[2])
        delimiter = sys.argv[3] if len(sys.argv) > 3 else ","
        delimiter = "\t" if delimiter in ("\\t", "tab") else delimiter
    else:
        path, size, delimiter = BUNDLED, 10, ","

    try:
        graph = Graph.from_csv(str(path), size, delimiter)
    except ValueError as error:
        report(path, delimiter, str(error))
        return 1
    print(f"{path.name}: {graph.size} nodes, {sum(map(len, graph.nodes))} edges, no errors")
    return 0


if __name__ == "__main__":
    sys.exit(main())
