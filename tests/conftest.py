import pytest

from support import Graph


@pytest.fixture(scope="session")
def panic_exception():
    """The fault exception type. No module exposes it: provoke one fault and catch it."""
    try:
        Graph(2**64 - 1)
    except BaseException as exc:
        return type(exc)
    pytest.fail("a node table whose byte size overflows did not fault")

