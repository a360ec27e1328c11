import pytest

from kestrun._core import ManualClock, SequentialEngine


@pytest.fixture
def clock():
    return ManualClock()


@pytest.fixture
def core(clock):
    """A SequentialEngine on the manual clock."""
    return SequentialEngine(clock=clock)
