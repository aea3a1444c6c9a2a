"""The shipped type stubs (tessarin-stubs) against the runtime module: the same names, the
same kinds of member and the same parameters, so editors and checkers see what runs."""
import ast
import re
import sys
import types
from pathlib import Path

import pytest

import tessarin

Graph = tessarin._graph.Graph

STUBS = "tessarin-stubs"
SOURCE_STUBS = Path(__file__).resolve().parents[1] / "stubs" / STUBS


def stub_dirs():
    """The installed stubs (what users get) and the source tree's, whichever exist."""
    found = [Path(entry) / STUBS for entry in sys.path if entry and (Path(entry) / STUBS).is_dir()]
    if SOURCE_STUBS.is_dir():
        found.append(SOURCE_STUBS)
    return list(dict.fromkeys(path.resolve() for path in found))


def where(path):
    return "source_tree" if path == SOURCE_STUBS.resolve() else "installed"


@pytest.fixture(params=stub_dirs() or [None], ids=where, scope="module")
def stubs(request):
    if request.param is None:
        pytest.fail(f"no {STUBS} directory on sys.path nor in the source tree")
    return request.param


def parse(stubs, name):
    return ast.parse((stubs / name).read_text(), filename=str(stubs / name))


def declared_all(tree):
    for node in tree.body:
        if isinstance(node, ast.Assign) and [t.id for t in node.targets if isinstance(t, ast.Name)] == ["__all__"]:
            return ast.literal_eval(node.value)
    return None


def top_level_names(tree):
    names = set()
    for node in tree.body:
        if isinstance(node, (ast.ClassDef, ast.FunctionDef)):
            names.add(node.name)
        elif isinstance(node, ast.ImportFrom):
            # Only `import x as x` re-exports a name from a stub.
            names.update(alias.asname for alias in node.names if alias.asname == alias.name)
        elif isinstance(node, (ast.Assign, ast.AnnAssign)):
            targets = node.targets if isinstance(node, ast.Assign) else [node.target]
            names.update(t.id for t in targets if isinstance(t, ast.Name))
    return names - {"__all__"}


def stub_class(stubs):
    tree = parse(stubs, "_graph.pyi")
    (cls,) = [node for node in tree.body if isinstance(node, ast.ClassDef) and node.name == "Graph"]
    return cls


def decorators(func):
    return {ast.unparse(d) for d in func.decorator_list}


def stub_members(stubs):
    """name -> (kind, [parameter names after self/cls], {names with a default})"""
    members = {}
    for func in stub_class(stubs).body:
        if not isinstance(func, ast.FunctionDef):
            continue
        marks = decorators(func)
        if f"{func.name}.setter" in marks or f"{func.name}.deleter" in marks:
            members[func.name] = ("writable property", [], set())
            continue
        if "property" in marks:
            kind = "property"
        elif "classmethod" in marks:
            kind = "classmethod"
        elif func.name == "__new__":
            kind = "constructor"
        else:
            kind = "method"
        args = func.args
        assert not args.posonlyargs and not args.kwonlyargs and not args.vararg and not args.kwarg, (
            f"{func.name}: the module binds every parameter by position or keyword, nothing else")
        params = [a.arg for a in args.args[1:]]
        defaulted = set(params[len(params) - len(args.defaults):]) if args.defaults else set()
        members[func.name] = (kind, params, defaulted)
    return members


def runtime_kind(name, attribute):
    if isinstance(attribute, types.GetSetDescriptorType):
        try:
            setattr(Graph(), name, getattr(Graph(), name))
        except AttributeError:
            return "property"
        return "writable property"
    if isinstance(attribute, types.ClassMethodDescriptorType):
        return "classmethod"
    if isinstance(attribute, types.MethodDescriptorType):
        return "method"
    if name == "__new__":
        return "constructor"
    return type(attribute).__name__


def runtime_members():
    return {name: value for name, value in vars(Graph).items() if name != "__doc__"}


def call_through(name, kwargs):
    """Call member `name` with keyword arguments only, on the class or on a fresh instance."""
    if name == "__new__":
        return Graph(**kwargs)
    target = Graph if isinstance(vars(Graph)[name], types.ClassMethodDescriptorType) else Graph()
    return getattr(target, name)(**kwargs)


def test_stubs_are_found_installed_or_in_source(stubs):
    assert {p.name for p in stubs.iterdir() if p.suffix == ".pyi"} == {"__init__.pyi", "_graph.pyi"}


@pytest.mark.parametrize(
    "stub_file, module",
    [("__init__.pyi", tessarin), ("_graph.pyi", tessarin._graph)],
    ids=["tessarin", "_graph"],
)
def test_module_names_match(stubs, stub_file, module):
    tree = parse(stubs, stub_file)
    assert declared_all(tree) == module.__all__
    # __doc__ is in the runtime __all__ but every module has it: stubs do not declare it.
    assert top_level_names(tree) == set(module.__all__) - {"__doc__"}


def test_class_is_final_like_the_runtime(stubs):
    assert "final" in decorators(stub_class(stubs))
    with pytest.raises(TypeError):
        type("Derived", (Graph,), {})


def test_class_members_and_their_kinds_match(stubs):
    stubbed = {name: kind for name, (kind, _, _) in stub_members(stubs).items()}
    running = {name: runtime_kind(name, value) for name, value in runtime_members().items()}
    assert stubbed == running


def test_parameter_names_and_order_match_the_text_signatures(stubs):
    for name, (kind, params, _) in stub_members(stubs).items():
        signature = getattr(runtime_members()[name], "__text_signature__", None)
        if kind not in ("method", "classmethod"):
            continue
        assert signature is not None, name
        assert params == re.findall(r"\w+", signature), name


def test_each_parameter_is_a_keyword_and_optional_exactly_where_stubbed(stubs):
    """Leave out one parameter, pass the others by keyword: the binder names the left-out
    one if and only if it is required. Binding comes before conversion, so placeholder
    objects are enough and nothing is built or changed."""
    for name, (kind, params, defaulted) in stub_members(stubs).items():
        if kind not in ("constructor", "method", "classmethod"):
            continue
        for left_out in params:
            kwargs = {p: object() for p in params if p != left_out}
            try:
                call_through(name, kwargs)
            except TypeError as exc:
                message = str(exc)
            else:
                message = ""
            assert "unexpected keyword argument" not in message, (name, message)
            required = re.search(rf"missing required \w+ argument: {left_out}$", message) is not None
            assert required == (left_out not in defaulted), (name, left_out, message)
