"""Fixtures of the core tests."""

import pytest

from kestrun.engine.sequential_engine import SequentialEngine

from .core_helpers import ScriptedTree


@pytest.fixture
def scripted():
    return ScriptedTree()


@pytest.fixture
def engine():
    return SequentialEngine()
