import pytest


@pytest.fixture(scope="session")
def hooks():
    """The private test module that reaches the call frame (built with PYPELVANE_TEST_HOOKS)."""
    import pypelvane_hooks

    return pypelvane_hooks
