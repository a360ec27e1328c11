"""The pytest fixtures of kestrun.testing (enabled with `pytest_plugins = ["kestrun.testing"]`)."""

from __future__ import annotations

import threading
from collections.abc import Iterator

import pytest

from kestrun._core import ManualClock
from kestrun.engine._tree_records import tree_worker
from kestrun.engine.thread_engine import ThreadEngine

# How long teardown waits for each worker to end after its tree was stopped.
WORKER_END_SECONDS = 5.0


@pytest.fixture
def clock() -> ManualClock:
    """A manual clock at 0; the `engine` fixture runs on it when the test asks for both."""
    return ManualClock()


@pytest.fixture
def engine(request: pytest.FixtureRequest) -> Iterator[ThreadEngine]:
    """A ThreadEngine; after the test every tree is stopped, and a worker still running fails it."""
    manual: ManualClock | None = request.getfixturevalue("clock") if "clock" in request.fixturenames else None
    made = ThreadEngine(clock=manual)
    yield made
    workers: dict[str, threading.Thread] = {}
    for tree_id, record in list(made.trees.items()):
        worker = tree_worker(record)
        if worker is not None:
            workers[tree_id] = worker
    made.stop_all_trees()
    still_running = []
    for tree_id, worker in workers.items():
        worker.join(WORKER_END_SECONDS)  # GIL let go while joining
        if worker.is_alive():
            still_running.append(tree_id)
    if still_running:
        pytest.fail(f"the worker of tree(s) {still_running} still runs {WORKER_END_SECONDS} s after stop_all_trees()")
