"""What the interpreter sees of the package, the submodule and the class."""
import sys
import weakref

import pytest

import tessarin
from support import Graph, run_python


def test_package_module():
    assert tessarin.__name__ == "tessarin"
    assert tessarin.__doc__ == "Python bindings for tessarin."
    assert tessarin.__all__ == ["__doc__", "_graph"]
    assert not hasattr(tessarin, "Graph")
    assert not hasattr(tessarin, "__path__")  # one shared object, no package directory


def test_submodule():
    sub = tessarin._graph
    assert type(sub) is type(tessarin)
    assert sub.__name__ == "_graph"
    assert sub.__doc__ is None
    assert sub.__all__ == ["Graph"]
    assert sub.Graph is Graph
    assert "_graph" not in sys.modules
    assert "tessarin._graph" not in sys.modules


def test_class_identity_and_doc():
    assert Graph.__name__ == "Graph"
    assert Graph.__qualname__ == "Graph"
    assert Graph.__module__ == "builtins"
    assert Graph.__doc__ == "Python bindings for the tessarin Graph"
    assert Graph.__bases__ == (object,)


def test_member_set():
    public = {name for name in vars(Graph) if not name.startswith("_")}
    assert public == {
        "fully_connected",
        "from_csv",
        "size",
        "nodes",
        "add_edge",
        "add_edges",
        "single_source_shortest_path_length",
    }
    assert isinstance(vars(Graph)["fully_connected"], type(vars(dict)["fromkeys"]))
    assert isinstance(vars(Graph)["from_csv"], type(vars(dict)["fromkeys"]))


@pytest.mark.parametrize(
    "name, signature",
    [
        ("fully_connected", "(size)"),
        ("from_csv", "(path, size, delimiter)"),
        ("add_edge", "(n1, n2)"),
        ("add_edges", "(edges)"),
        ("single_source_shortest_path_length", "(source, cutoff)"),
    ],
)
def test_method_docstrings_are_text_signatures(name, signature):
    method = getattr(Graph, name)
    assert method.__text_signature__ == signature
    assert method.__doc__ is None


def test_not_subclassable():
    with pytest.raises(TypeError):
        type("Derived", (Graph,), {})


def test_instances_have_no_dict_and_no_weakrefs():
    g = Graph(1)
    assert not hasattr(g, "__dict__")
    with pytest.raises(AttributeError):
        g.color = "red"
    with pytest.raises(TypeError):
        weakref.ref(g)


def test_reimport_gives_new_package_with_same_class():
    run_python(
        """
        import sys
        import tessarin
        first = tessarin
        first_graph = first._graph.Graph
        del sys.modules["tessarin"]
        import tessarin as second
        assert second is not first
        assert second._graph is not first._graph
        assert second._graph.Graph is first_graph
        assert second.__all__ == ["__doc__", "_graph"]
        assert second._graph.__all__ == ["Graph"]
        # instances made through either package are interchangeable
        g = second._graph.Graph(2)
        g.add_edge(0, 1)
        assert isinstance(g, first_graph) and g.nodes == [[1], []]
        """
    )
