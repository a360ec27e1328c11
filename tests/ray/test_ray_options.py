"""Where trees run: Ray actor options given to the engine reach every tree, and a
tree's own options take their place for that tree."""

import pytest
import ray
import ray_actions as actions
from ray_helpers import call

from kestrun.engine.ray_engine import RayEngine


def nodes_by_label():
    return {label: node["NodeID"] for node in ray.nodes() if node["Alive"]
            for label in ("head", "side") if label in node["Resources"]}


def where(engine, tree_id, **options):
    engine.create_tree_from_text(actions.WHERE_TREE, tree_id, **options)
    call(engine.tick_once, tree_id)
    return {key: call(engine.get_blackboard_data, tree_id, key) for key in ("node", "env")}


def test_engine_options_reach_every_tree_and_a_trees_own_take_their_place(cluster):
    engine = RayEngine(address=cluster.address, resources={"side": 1},
                       runtime_env={"env_vars": {"KESTRUN_TEST_MARK": "engine"}})
    try:
        engine.register_action_behavior("Where", actions.where, actions.WHERE_PORTS)
        nodes = nodes_by_label()
        assert where(engine, "default") == {"node": nodes["side"], "env": "engine"}
        assert where(engine, "own", resources={"head": 1}, num_cpus=0.5, scheduling_strategy="SPREAD",
                     runtime_env={"env_vars": {"KESTRUN_TEST_MARK": "tree"}}) == {"node": nodes["head"], "env": "tree"}
    finally:
        call(engine.stop_all_trees)


@pytest.mark.parametrize("where_given", ["engine", "tree"])
@pytest.mark.parametrize("option", ["max_concurrency", "lifetime", "max_restarts", "bogus"])
def test_options_that_would_change_a_tree_are_refused(engine, log, where_given, option):
    with pytest.raises(TypeError) as info:
        if where_given == "engine":
            RayEngine(**{option: 2})
        else:
            engine.create_tree_from_text(actions.PLAIN_TREE, "t", **{option: 2})
    assert str(info.value).startswith(f"unknown tree option '{option}'")
    assert engine.trees == {} and log.lines == []
