import signal

import pytest

from support import Graph

# A suite started with SIGINT ignored (a background job of a non-interactive shell) would
# hand that on to every child it starts, and the tests that press Ctrl-C in a child need it
# delivered. A handler, unlike "ignored", does not survive exec: children start with Ctrl-C.
if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)


@pytest.fixture(scope="session")
def panic_exception():
    """The fault exception type. No module exposes it: provoke one fault and catch it."""
    try:
        Graph(2**64 - 1)
    except BaseException as exc:
        return type(exc)
    pytest.fail("a node table whose byte size overflows did not fault")

