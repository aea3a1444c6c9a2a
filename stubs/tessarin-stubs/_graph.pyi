# Type information for `tessarin._graph` and its class `Graph`, a directed graph whose
# nodes are the ids 0 to size - 1. Must list exactly the members of the runtime class,
# with the runtime's parameter names: tests/test_stubs.py compares the two.

from collections.abc import Iterable
from typing import SupportsIndex, final

__all__ = ["Graph"]

# Not subclassable, and instances take no attributes besides the members below.
@final
class Graph:
    """Python bindings for the tessarin Graph"""

    def __new__(cls, size: SupportsIndex = 0) -> Graph:
        """A graph of `size` nodes and no edges.

        OverflowError for a negative size or one of 2**64 or more.
        """

    @classmethod
    def fully_connected(cls, size: SupportsIndex) -> Graph:
        """A new graph of `size` nodes with an edge from every node to every other node."""

    @classmethod
    def from_csv(cls, path: str, size: SupportsIndex, delimiter: str) -> Graph:
        """A new graph of `size` nodes holding the edges of an edge-list file.

        Each record of the file holds a source id and a target id, separated by
        `delimiter`, a single ASCII character. Raises AttributeError for any other
        delimiter and ValueError when the file cannot be read or decoded, or names an
        id that is not below `size`; the message gives the record's position.
        """

    @property
    def size(self) -> int:
        """The number of nodes."""

    @property
    def nodes(self) -> list[list[int]]:
        """A new list holding, for each node in id order, its successors in insertion order."""

    def add_edge(self, n1: SupportsIndex, n2: SupportsIndex) -> None:
        """Add the directed edge n1 -> n2.

        AttributeError "Node with id {id} does not fit in Graph of size {size}." when
        the larger id is not below the size; the graph is then unchanged.
        """

    def add_edges(self, edges: Iterable[tuple[SupportsIndex, SupportsIndex]]) -> None:
        """Add the directed edge a -> b for every pair (a, b) of `edges`, in order.

        Any failure while iterating raises AttributeError naming the first problem; the
        edges of the items before it stay. An `edges` that is not iterable raises the
        interpreter's own TypeError.
        """

    def single_source_shortest_path_length(
        self, source: SupportsIndex, cutoff: SupportsIndex | None = None
    ) -> dict[int, int]:
        """Hop distance from `source` to every node it reaches within `cutoff` hops.

        Without a cutoff (or with None) every reachable node is listed; `source` is
        always there with distance 0. The key order carries no meaning.
        """
