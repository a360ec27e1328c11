import pytest

from model_server_standin import start


@pytest.fixture
def standin():
    """Factory for stand-ins that are all stopped when the test ends."""
    handles = []

    def make(**options):
        handle = start(**options)
        handles.append(handle)
        return handle

    yield make
    for handle in handles:
        handle.stop()

