"""Load a spreadsheet-style export (tab-separated, quoted ids, a date column, CR LF line
ends, a byte-order mark) and report who is followed most and who reaches whom.

The file, data/follows.tsv, lists "who follows whom" among 40 accounts, one follow per line:

    "4"<TAB>"7"<TAB>"2025-02-04"

Quoted ids load as their content, the third column is read but ignored, and the
byte-order mark and CR LF line ends need no special handling.

Run from anywhere:  python examples/tab_delimited.py [ACCOUNT]
"""
from __future__ import annotations

import collections
import pathlib
import sys

import tessarin

Graph = tessarin._graph.Graph  # `_graph` is an attribute of the module, not a submodule to import

FOLLOWS = pathlib.Path(__file__).with_name("data") / "follows.tsv"
ACCOUNTS = 40  # ids run from 0 to 39; the count comes with the data, not from the file


def main() -> None:
    account = int(sys.argv[1]) if len(sys.argv) > 1 else 0

    graph = Graph.from_csv(str(FOLLOWS), ACCOUNTS, "\t")
    follows = graph.nodes  # follows[a] lists the accounts that a follows, in file order
    print(f"{FOLLOWS.name}: {graph.size} accounts, {sum(map(len, follows))} follows")

    followers = collections.Counter(b for targets in follows for b in targets)
    print("most followed:")
    for who, count in followers.most_common(3):
        print(f"  account {who:>2}: {count} followers")

    silent = [a for a, targets in enumerate(follows) if not targets]
    print(f"accounts that follow nobody: {silent or 'none'}")

    direct = graph.single_source_shortest_path_length(account, cutoff=1)
    near = graph.single_source_shortest_path_length(account, cutoff=2)
    anywhere = graph.single_source_shortest_path_length(account)
    print(f"account {account} follows {len(direct) - 1} accounts, reaches "
          f"{len(near) - 1} within two hops and {len(anywhere) - 1} in all")
    farthest = max(anywhere.values())
    print(f"  farthest: {sorted(n for n, hops in anywhere.items() if hops == farthest)} "
          f"at {farthest} hops")
    unreachable = sorted(set(range(graph.size)) - anywhere.keys())
    print(f"  out of reach: {unreachable or 'none'}")


if __name__ == "__main__":
    main()
