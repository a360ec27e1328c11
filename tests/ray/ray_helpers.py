"""What the Ray tests share besides fixtures: the test cluster's shape, bounded
calls, a log capture, and questions to Ray about actors and processes.

Every wait here has a time limit, so a fault fails a test instead of hanging it.
"""

import inspect
import os
import shutil
import signal
import subprocess
import sys
import textwrap
import time

import bounded
import ray
import ray._private.state
from ray.cluster_utils import Cluster

TIMEOUT = 20.0
LOOPBACK = "127.0.0.1"
# A node whose raylet stops answering is declared dead after about 1.5 s,
# instead of Ray's default of about 15 s.
HEALTH_CHECKS = {"health_check_initial_delay_ms": 0, "health_check_period_ms": 300,
                 "health_check_timeout_ms": 1000, "health_check_failure_threshold": 5}
HEAD = {"num_cpus": 4, "resources": {"head": 100}}
SIDE = {"num_cpus": 2, "resources": {"side": 100}}
DOOMED = {"num_cpus": 1, "resources": {"doomed": 100}}


def node_args(shape, **more):
    return dict(shape, node_ip_address=LOOPBACK, include_dashboard=False, **more)


def start_cluster(files):
    """A head and a second node on loopback, keeping their files under `files`
    (which RAY_TMPDIR must name); the caller connects and shuts it down."""
    assert ray._private.services.get_node_ip_address() == LOOPBACK, \
        "Ray would listen beyond loopback: RAY_ENABLE_WINDOWS_OR_OSX_CLUSTER=0 must be set before ray is imported"
    assert os.environ.get("RAY_TMPDIR") == files
    # Ray writes the cluster's address here, and does not make the folder itself.
    os.makedirs(os.path.join(files, "ray"), exist_ok=True)
    # Releases that know token authentication are told that this loopback
    # cluster goes without it; older ones have none.
    auth = {"enable_token_auth": False} if "enable_token_auth" in inspect.signature(Cluster).parameters else {}
    cluster = Cluster(initialize_head=True, head_node_args=node_args(HEAD, _system_config=HEALTH_CHECKS), **auth)
    cluster.add_node(**node_args(SIDE))
    cluster.wait_for_nodes(timeout=TIMEOUT)
    return cluster


def node_id(node):
    """The Ray node id of a node the test cluster started (older releases' nodes
    do not say it: it is found by the node's object store)."""
    found = getattr(node, "node_id", None)
    if found is not None:
        return found
    return next(n["NodeID"] for n in ray.nodes() if n["ObjectStoreSocketName"] == node.plasma_store_socket_name)


# ---------------------------------------------------------------- bounded calls

class BackgroundCall(bounded.BackgroundCall):
    """Runs fn(*args) on a daemon thread; result() waits for it, with a limit."""

    timeout = TIMEOUT


def call(fn, *args, timeout=TIMEOUT, **kwargs):
    return BackgroundCall(fn, *args, **kwargs).result(timeout)


def wait_until(predicate, what, timeout=TIMEOUT):
    bounded.wait_until(predicate, what, timeout, poll=0.02)


class Gate:
    """One named gate of a Gates actor, seen from the test."""

    def __init__(self, gates, name):
        self._gates, self._name = gates, name

    def hold(self):
        """The tick functor that waits for this gate."""
        import ray_actions
        return ray_actions.gated(self._gates, self._name)

    def wait_entered(self):
        ray.get(self._gates.wait_entered.remote(self._name), timeout=TIMEOUT)

    def open(self):
        ray.get(self._gates.open.remote(self._name), timeout=TIMEOUT)


# ---------------------------------------------------------------- actors and processes

def live_tree_actors():
    """Pids of this cluster's host actors that Ray does not report dead."""
    return sorted(info["Pid"] for info in ray._private.state.actors().values()
                  if info["ActorClassName"] == "TreeHost" and info["State"] != "DEAD")


def actor_state(handle):
    """What Ray's control store says of an actor: its "State", "Pid", ..."""
    return ray._private.state.actors(handle._actor_id.hex())


def process_gone(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(")")[-1].split()[0] == "Z"  # a zombie has ended
    except OSError:  # gone before or while it was read
        return True


def wait_gone(pids, timeout=TIMEOUT):
    wait_until(lambda: all(process_gone(p) for p in pids), f"processes {pids} ended", timeout)


def remove_folder(path, timeout=5.0):
    """Removes a folder that Ray's exiting processes may still be writing to."""
    deadline = time.monotonic() + timeout
    while True:
        shutil.rmtree(path, ignore_errors=True)
        if not os.path.exists(path) or time.monotonic() > deadline:
            return
        time.sleep(0.1)


def default_sigint():
    """In a child about to start: SIGINT's default disposition, which a suite
    started in the background would otherwise hand down as ignored."""
    signal.signal(signal.SIGINT, signal.SIG_DFL)


def run_script(source, env=None, timeout=50):
    """Runs a Python program in a fresh interpreter; its output, checked for success.
    `env` adds variables to this process's environment, or removes those given as None."""
    environment = dict(os.environ)
    for name, value in (env or {}).items():
        if value is None:
            environment.pop(name, None)
        else:
            environment[name] = value
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(source)], capture_output=True,
                          text=True, timeout=timeout, env=environment, preexec_fn=default_sigint)
    assert done.returncode == 0, done.stderr[-3000:]
    return done.stdout
