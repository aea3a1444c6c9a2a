# Type information for the tessarin extension module: the package, whose only content is
# the submodule `_graph`. Installed beside the module as a stub-only package (PEP 561).
#
# At run time `_graph` is an attribute of the package, not an importable module: write
# `import tessarin` and `tessarin._graph.Graph` (or `from tessarin import _graph`);
# `from tessarin._graph import Graph` type-checks but fails when it runs.

from . import _graph as _graph

__all__ = ["__doc__", "_graph"]
