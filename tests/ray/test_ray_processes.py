"""Whole programs: one that starts its own local Ray, and one that joins the
cluster and ends without stopping its trees; neither leaves an actor behind."""

import json
import tempfile

from ray_helpers import remove_folder, run_script, wait_gone

PROGRAM = """
import json, os
os.environ["RAY_ENABLE_WINDOWS_OR_OSX_CLUSTER"] = "0"
os.environ["RAY_USAGE_STATS_ENABLED"] = "0"
import ray
from loguru import logger
from kestrun.core import NodeStatus
from kestrun.engine.ray_engine import RayEngine
logger.remove()

def pid(node):
    node.setOutput("pid", os.getpid())
    return NodeStatus.SUCCESS

engine = RayEngine({address})
engine.register_action_behavior("Pid", pid, [{{"name": "pid", "type": "object", "direction": "output",
                                               "description": ""}}])
pids = []
for tree_id in {trees}:
    engine.create_tree_from_text('<root BTCPP_format="4"><BehaviorTree ID="M"><Pid pid="{{pid}}"/>'
                                 '</BehaviorTree></root>', tree_id)
    assert engine.tick_once(tree_id) is NodeStatus.SUCCESS
    pids.append(engine.get_blackboard_data(tree_id, "pid"))
print(json.dumps({{"pids": pids, "resources": sorted(ray.cluster_resources())}}), flush=True)
# ends here, trees still held
"""


def last_json(output):
    return json.loads(output.strip().splitlines()[-1])


def test_a_program_that_joins_the_cluster_and_ends_leaves_no_actor(cluster):
    out = last_json(run_script(PROGRAM.format(address=repr(cluster.address), trees=("a", "b"))))
    assert "side" in out["resources"]
    wait_gone(out["pids"])


def test_without_address_or_running_ray_a_local_ray_is_started(cluster):
    # A temporary directory of its own hides the test cluster's address file.
    fresh = tempfile.mkdtemp(prefix="kr-", dir="/tmp")
    try:
        env = {"RAY_TMPDIR": fresh, "RAY_ADDRESS": None}
        out = last_json(run_script(PROGRAM.format(address="", trees=("a",)), env=env))
    finally:
        remove_folder(fresh)
    assert "side" not in out["resources"] and "head" not in out["resources"]
    wait_gone(out["pids"])
