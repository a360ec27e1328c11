"""Substitution rules on RayEngine: kept by the engine, sent with each tree created afterwards."""

import pytest
import ray_actions as actions
from ray_helpers import call

from kestrun.core import NodeStatus
from kestrun.testing import TestNodeConfig


def test_rules_reach_the_trees_created_afterwards_on_their_hosts(engine):
    xml = actions.tree('<AlwaysFailure name="a"/>', '<AlwaysSuccess name="b"/>')
    before = call(engine.create_tree_from_text, xml, "before")
    engine.load_substitution_rules('{"SubstitutionRules": {"a": "AlwaysSuccess"}}')
    # a test node crosses to the host as its fields: here, a post script the tree then shows
    engine.add_substitution_rule("b", TestNodeConfig(return_status=NodeStatus.SUCCESS, post_script="seen:=1"))
    with pytest.raises(TypeError):
        engine.add_substitution_rule("c", 3)  # refused here, not on a host
    after = call(engine.create_tree_from_text, xml, "after")
    assert call(engine.tick_once, before) is NodeStatus.FAILURE
    assert call(engine.tick_once, after) is NodeStatus.SUCCESS
    assert call(engine.get_blackboard_data, after, "seen") == 1
    engine.clear_substitution_rules()
    assert call(engine.tick_once, call(engine.create_tree_from_text, xml, "cleared")) is NodeStatus.FAILURE
