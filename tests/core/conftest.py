"""Fixtures of the core tests."""

import pytest

from kestrun.engine.sequential_engine import SequentialEngine

from .core_helpers import COPY_PORTS, copy_action
from .node_helpers import Recorder


@pytest.fixture
def scripted():
    """An engine whose `Leaf` actions return what each tick's plan says (node_helpers.Recorder)."""
    return Recorder()


@pytest.fixture
def engine():
    return SequentialEngine()


@pytest.fixture
def copying(engine):
    """An engine with `Copy in=... out=...`, which stores its input object under its output."""
    engine.register_action_behavior("Copy", copy_action, COPY_PORTS)
    return engine
