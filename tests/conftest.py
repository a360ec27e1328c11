"""Fixtures shared by the test folders."""

import pytest
from loguru import logger

import bounded

from model_server_standin import start


def pytest_configure(config):
    # loguru's own stderr sink would print our lines between the dots, where engines
    # collected after a test log their teardown; tests that look at log lines add
    # sinks of their own.
    logger.remove()


@pytest.fixture
def gate():
    """A gated action (bounded.GatedAction), opened when the test ends so that no tick stays held."""
    gate = bounded.GatedAction()
    yield gate
    gate.opened.set()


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
