"""Fixtures of the Ray engine tests: one real Ray cluster (a head and a second
node on loopback) for the whole folder, an engine joined to it per test, a node
that a test may kill, gates that hold a tick, and log capture."""

import os

# Ray reads these when it is imported: every service on 127.0.0.1, no usage reports.
os.environ["RAY_ENABLE_WINDOWS_OR_OSX_CLUSTER"] = "0"
os.environ["RAY_USAGE_STATS_ENABLED"] = "0"

import gc  # noqa: E402

import pytest  # noqa: E402
import ray  # noqa: E402
import ray_actions  # noqa: E402
from loguru import logger  # noqa: E402
from ray_helpers import (DOOMED, TIMEOUT, LogCapture, call, live_tree_actors, node_args,  # noqa: E402
                         start_cluster)

from kestrun.engine.ray_engine import RayEngine  # noqa: E402

ray.cloudpickle.register_pickle_by_value(ray_actions)


@pytest.fixture(scope="session")
def cluster():
    cluster = start_cluster()
    try:
        ray.init(address=cluster.address)
        yield cluster
    finally:
        ray.shutdown()
        cluster.shutdown()


@pytest.fixture
def log():
    gc.collect()  # engines left by earlier tests log their teardown when collected
    capture = LogCapture()
    sink_id = logger.add(capture.sink, level="INFO", format="{message}")
    yield capture
    logger.remove(sink_id)


def stop_everything(engine):
    try:
        call(engine.stop_all_trees, timeout=TIMEOUT + 10)
    finally:
        for tree in list(engine.trees.values()):
            ray.kill(tree.actor, no_restart=True)
        engine.trees.clear()


@pytest.fixture
def engine(cluster, log):
    eng = RayEngine(address=cluster.address)
    log.clear()
    yield eng
    stop_everything(eng)


@pytest.fixture
def no_trees_left(cluster):
    """Fails the test when tree actors of its own are still alive at its end."""
    before = set(live_tree_actors())
    yield
    gc.collect()
    left = set(live_tree_actors()) - before
    assert not left, f"tree actors still alive: {sorted(left)}"


@pytest.fixture
def gate(cluster):
    """A gate for gated() ticks, opened at the latest when the test ends."""
    gates = []

    def make():
        g = ray_actions.Gate.remote()
        gates.append(g)
        return g

    yield make
    for g in gates:
        ray.get(g.open.remote(), timeout=TIMEOUT)
        ray.kill(g)


@pytest.fixture
def doomed_node(cluster):
    """A third node, labelled with the resource "doomed", for a test to kill."""
    node = cluster.add_node(**node_args(DOOMED))
    cluster.wait_for_nodes(timeout=TIMEOUT)
    yield node
    if node in cluster.worker_nodes:
        cluster.remove_node(node, allow_graceful=False)
