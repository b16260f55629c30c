import contextlib
import threading

import pytest


@pytest.fixture(scope="session")
def hooks():
    """The private test module that reaches the call frame (built with PYPELVANE_TEST_HOOKS)."""
    import pypelvane_hooks

    return pypelvane_hooks


@contextlib.contextmanager
def _ticking_thread():
    """Runs a thread that counts ticks of about a millisecond while the body runs; yields the list of
    ticks. A body that keeps the interpreter lock lets it count almost none."""
    ticks = []
    done = threading.Event()

    def tick():
        while not done.is_set():
            ticks.append(1)
            done.wait(0.001)

    t = threading.Thread(target=tick)
    t.start()
    try:
        yield ticks
    finally:
        done.set()
        t.join()


@pytest.fixture
def other_thread_ticks():
    """`with other_thread_ticks() as ticks:` counts how often another thread ran during the body."""
    return _ticking_thread
