"""Fixtures shared by the test folders."""

import pytest

from model_server_standin import start


@pytest.fixture
def standin():
    """Factory for in-process model-server stand-ins, all stopped when the test ends."""
    handles = []

    def make(**options):
        handle = start(**options)
        handles.append(handle)
        return handle

    yield make
    for handle in handles:
        handle.stop()
