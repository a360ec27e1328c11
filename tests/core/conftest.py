"""Fixtures of the core tests."""

import pytest

from kestrun.engine.sequential_engine import SequentialEngine

from .core_helpers import COPY_PORTS, ScriptedTree, copy_action


@pytest.fixture
def scripted():
    return ScriptedTree()


@pytest.fixture
def engine():
    return SequentialEngine()


@pytest.fixture
def copying(engine):
    """An engine with `Copy in=... out=...`, which stores its input object under its output."""
    engine.register_action_behavior("Copy", copy_action, COPY_PORTS)
    return engine
