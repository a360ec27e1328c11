"""The fixtures of the Ray engine tests (conftest.py offers them when Ray is
installed): one real Ray cluster (a head and a second
node on loopback) for the whole folder, an engine joined to it per test, a node
that a test may kill, gates that hold a tick, and log capture."""

import gc
import os
import tempfile
import uuid

import pytest
import ray
import ray_actions
from log_capture import LogCapture
from loguru import logger
from ray_helpers import (DOOMED, TIMEOUT, Gate, call, live_tree_actors,
                         node_args, remove_folder, start_cluster)

from kestrun.engine.ray_engine import RayEngine

ray.cloudpickle.register_pickle_by_value(ray_actions)


@pytest.fixture(scope="session")
def cluster():
    # The cluster's files (and the address file Ray leaves for ray.init) go to a
    # folder of their own, short enough for Unix socket paths, removed at the end.
    files = tempfile.mkdtemp(prefix="kr-", dir="/tmp")
    before = os.environ.get("RAY_TMPDIR")
    os.environ["RAY_TMPDIR"] = files
    try:
        cluster = start_cluster(files)
        try:
            ray.init(address=cluster.address)
            yield cluster
        finally:
            ray.shutdown()
            cluster.shutdown()
    finally:
        if before is None:
            os.environ.pop("RAY_TMPDIR", None)
        else:
            os.environ["RAY_TMPDIR"] = before
        remove_folder(files)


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
def small_hosts(cluster, log):
    """An engine whose hosts hold three trees each, with the Where action."""
    eng = RayEngine(address=cluster.address, trees_per_host=3)
    eng.register_action_behavior("Where", ray_actions.where, ray_actions.WHERE_PORTS)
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


@pytest.fixture(scope="session")
def gates(cluster):
    return ray_actions.Gates.remote()


@pytest.fixture
def gate(gates):
    """Makes gates for held ticks; every one is opened at the latest when the test ends."""
    made = []

    def make():
        made.append(Gate(gates, f"{len(made)}:{uuid.uuid4()}"))
        return made[-1]

    yield make
    for g in made:
        g.open()


@pytest.fixture
def doomed_node(cluster):
    """A third node, labelled with the resource "doomed", for a test to kill."""
    node = cluster.add_node(**node_args(DOOMED))
    cluster.wait_for_nodes(timeout=TIMEOUT)
    yield node
    if node in cluster.worker_nodes:
        cluster.remove_node(node, allow_graceful=False)


@pytest.fixture
def interrupt_main():
    """interrupt_main(after=s) or interrupt_main(when=fn): Ctrl-C to the main
    thread, after s seconds or once fn() has returned, from a helper thread."""
    import signal
    import threading
    senders = []
    # A suite started in the background inherits SIGINT ignored, and Python then
    # installs no handler of its own: give the main thread Python's handler.
    before = signal.signal(signal.SIGINT, signal.default_int_handler)

    def arm(after=0.0, when=None):
        main = threading.main_thread().ident

        def send():
            if when is not None:
                when()
            threading.Event().wait(after)
            signal.pthread_kill(main, signal.SIGINT)

        sender = threading.Thread(target=send, daemon=True)
        sender.start()
        senders.append(sender)

    yield arm
    for sender in senders:
        sender.join(TIMEOUT)
    signal.signal(signal.SIGINT, before)
