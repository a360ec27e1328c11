"""Substitution rules and test nodes, against BehaviorTree.CPP's own tests of them."""

import pytest

from kestrun._core import NodeStatus, SequentialEngine, TreeLoadError
from kestrun.testing import TestNodeConfig

from .helpers import TUTORIAL_JSON, TUTORIAL_SAID, TUTORIAL_XML, Calls, register_tutorial, tree

def _forced(node):
    return f"<ForceSuccess>{node}</ForceSuccess>"


# Each AlwaysFailure under a ForceSuccess, so that every one of them ticks: the replaced
# ones succeed. Uids: 3 first, 4 mysub, 7 mysub/action_subA, 9 mysub/action_subB,
# 10 mysub/Inner::10, 12 mysub/Inner::10/deep, 14 AlwaysFailure::14.
FIRST = _forced('<AlwaysFailure name="first"/>')
SUB_A = _forced('<AlwaysFailure name="action_subA"/>')
SUB_B = _forced('<AlwaysFailure name="action_subB"/>')
DEEP = _forced('<AlwaysFailure name="deep"/>')
SUB_XML = tree(
    f'<Sequence>{FIRST}<SubTree ID="Sub" name="mysub"/>{_forced("<AlwaysFailure/>")}</Sequence>',
    f'<BehaviorTree ID="Sub"><Sequence>{SUB_A}{SUB_B}<SubTree ID="Inner"/></Sequence></BehaviorTree>',
    f'<BehaviorTree ID="Inner">{DEEP}</BehaviorTree>')


def replaced_paths(engine, xml, *rules):
    """The full paths of the nodes the rules replaced (replacement: a TestNodeConfig, type kept)."""
    for pattern in rules:
        engine.add_substitution_rule(pattern, TestNodeConfig(return_status=NodeStatus.SUCCESS))
    engine.create_tree_from_text(xml)
    observer = engine.observer()
    record = observer.record()
    engine.tick_once()
    ran = {uid for _, uid, status in record.drain() if status is NodeStatus.SUCCESS}
    paths = observer.paths()
    types = {uid: node_type for uid, _, node_type, kind, _ in observer.nodes() if kind == "Action"}
    # A replaced AlwaysFailure succeeded; a kept one did not.
    return sorted(paths[uid - 1] for uid in ran if types.get(uid) == "AlwaysFailure")


@pytest.mark.parametrize("rules, replaced", [
    # the name, exactly: no part of it
    (["first"], ["first"]),
    (["firs"], []),
    # the ID: every node of it, as there
    (["AlwaysFailure"], ["AlwaysFailure::14", "first", "mysub/Inner::10/deep", "mysub/action_subA",
                         "mysub/action_subB"]),
    # wildcards on the full path ('*' crosses '/', '?' is one character)
    (["mysub/action_*"], ["mysub/action_subA", "mysub/action_subB"]),
    (["mysub/*sub?"], ["mysub/action_subA", "mysub/action_subB"]),
    (["*/deep"], ["mysub/Inner::10/deep"]),
    (["mysub/action_sub?"], ["mysub/action_subA", "mysub/action_subB"]),
    (["mysub/action_sub"], []),
    # an unnamed node by its path (ID::uid)
    (["AlwaysFailure::14"], ["AlwaysFailure::14"]),
    # a path names its subtree use, not the tree's ID
    (["Sub/action_subA"], []),
], ids=lambda value: ",".join(value) if isinstance(value, list) else None)
def test_a_rule_matches_as_behaviortree_cpp_matches(rules, replaced):
    assert replaced_paths(SequentialEngine(), SUB_XML, *rules) == replaced


def test_the_tutorial_runs_as_there(core, clock):
    """BehaviorTree.CPP's mocking tutorial: rules from code and from its JSON give the same run."""
    for load in ("code", "json"):
        calls = Calls()
        engine = type(core)(clock=clock)
        register_tutorial(engine, calls)
        if load == "json":
            engine.load_substitution_rules(TUTORIAL_JSON)
        else:
            engine.add_substitution_rule("mysub/action_*", "TestAction")
            engine.add_substitution_rule("talk", "TestSaySomething")
            engine.add_substitution_rule("last_action", TestNodeConfig(
                return_status=NodeStatus.SUCCESS, async_delay=2.0, post_script="msg ='message SUBSTITUED'"))
        engine.create_tree_from_text(TUTORIAL_XML)
        assert engine.tick_once() is NodeStatus.RUNNING  # last_action waits for its 2 s
        clock.advance(2.0)
        assert engine.tick_once() is NodeStatus.SUCCESS
        assert calls.seen == TUTORIAL_SAID, load


def test_json_is_read_as_there():
    """BehaviorTree.CPP's Substitution.Parser, and the configs' fields in seconds here."""
    rules = dict(SequentialEngine.parse_substitution_rules("""{
      "TestNodeConfigs": {
        "TestA": {"async_delay": 2000, "return_status": "SUCCESS", "post_script": "msg ='message SUBSTITUED'"},
        "TestB": {"return_status": "FAILURE", "success_script": "a:=1", "failure_script": "b:=2"}
      },
      "SubstitutionRules": {"actionA": "TestA", "actionB": "TestB", "actionC": "NotAConfig"}
    }"""))
    assert set(rules) == {"actionA", "actionB", "actionC"}
    a, b = rules["actionA"], rules["actionB"]
    assert (a.return_status, a.async_delay, a.post_script) == (NodeStatus.SUCCESS, 2.0, "msg ='message SUBSTITUED'")
    assert (b.return_status, b.async_delay, b.post_script) == (NodeStatus.FAILURE, 0.0, "")
    assert (b.success_script, b.failure_script) == ("a:=1", "b:=2")
    assert rules["actionC"] == "NotAConfig"
    # TestNodeConfigs may be empty or left out when every rule names an ID (their issue 930)
    for text in ('{"TestNodeConfigs": {}, "SubstitutionRules": {"node_A": "R"}}', '{"SubstitutionRules": {"node_A": "R"}}'):
        assert SequentialEngine.parse_substitution_rules(text) == [("node_A", "R")]


@pytest.mark.parametrize("text, message", [
    ("{", "not JSON"),
    ("[]", "must be a JSON object"),
    ('{"TestNodeConfigs": {}}', 'no "SubstitutionRules"'),
    ('{"TestNodeConfigs": {"T": {}}, "SubstitutionRules": {}}', 'has no "return_status"'),
    ('{"TestNodeConfigs": {"T": {"return_status": "BOGUS"}}, "SubstitutionRules": {}}', "not a node status"),
    ('{"TestNodeConfigs": {"T": {"return_status": "IDLE"}}, "SubstitutionRules": {}}', "must not be IDLE"),
    ('{"TestNodeConfigs": {"T": {"return_status": "SUCCESS", "async_delay": "1"}}, "SubstitutionRules": {}}',
     "must be an integer"),
    ('{"SubstitutionRules": {"a": 3}}', "must be a string"),
])
def test_a_json_mistake_is_refused_and_adds_nothing(text, message):
    engine = SequentialEngine()
    engine.add_substitution_rule("kept", "AlwaysSuccess")
    with pytest.raises(ValueError, match=message):
        engine.load_substitution_rules(text)
    engine.create_tree_from_text(tree('<Sequence><AlwaysFailure name="kept"/><AlwaysFailure name="x"/></Sequence>'))
    assert engine.tick_once() is NodeStatus.FAILURE  # "kept" replaced, "x" not


@pytest.mark.parametrize("replacement, problem", [
    (3, (TypeError, "registered ID \\(str\\) or a TestNodeConfig")),
    ("", (ValueError, "empty")),
])
def test_a_replacement_of_no_kind_is_refused(replacement, problem):
    with pytest.raises(problem[0], match=problem[1]):
        SequentialEngine().add_substitution_rule("a", replacement)


@pytest.mark.parametrize("kwargs, problem", [
    ({"return_status": NodeStatus.IDLE}, (ValueError, "IDLE")),
    ({"async_delay": -1.0}, (ValueError, "seconds >= 0")),
    ({"async_delay": float("nan")}, (ValueError, "finite")),
    ({"complete_func": 3}, (TypeError, "callable")),
])
def test_a_config_out_of_range_is_refused(kwargs, problem):
    with pytest.raises(problem[0], match=problem[1]):
        TestNodeConfig(**kwargs)


def test_a_replacement_id_registered_nowhere_fails_the_tree_naming_it():
    """As there ("Substituted Node ID [...] not found"), when the tree is made."""
    engine = SequentialEngine()
    engine.add_substitution_rule("a", "NotRegistered")
    with pytest.raises(TreeLoadError, match='substituted node ID "NotRegistered" is not registered'):
        engine.create_tree_from_text(tree('<AlwaysSuccess name="a"/>'))


@pytest.mark.parametrize("pattern", ["Sequence", "mysub/*"])
def test_a_node_with_children_is_not_replaced_by_a_leaf(pattern):
    engine = SequentialEngine()
    engine.add_substitution_rule(pattern, "AlwaysSuccess")
    with pytest.raises(TreeLoadError, match="children"):
        engine.create_tree_from_text(SUB_XML)


def test_rules_reach_only_trees_made_afterwards():
    engine = SequentialEngine()
    xml = tree('<AlwaysFailure name="a"/>')
    engine.create_tree_from_text(xml)
    engine.add_substitution_rule("a", "AlwaysSuccess")
    assert engine.tick_once() is NodeStatus.FAILURE
    engine.create_tree_from_text(xml)
    assert engine.tick_once() is NodeStatus.SUCCESS
    engine.clear_substitution_rules()
    assert engine.tick_once() is NodeStatus.SUCCESS  # the loaded tree keeps its nodes
    engine.create_tree_from_text(xml)
    assert engine.tick_once() is NodeStatus.FAILURE


def test_the_rule_added_first_wins_and_a_pattern_given_again_is_replaced():
    engine = SequentialEngine()
    engine.add_substitution_rule("a", "AlwaysFailure")
    engine.add_substitution_rule("*", "AlwaysSuccess")  # also matches "a", added later
    engine.create_tree_from_text(tree('<AlwaysSuccess name="a"/>'))
    assert engine.tick_once() is NodeStatus.FAILURE
    engine.add_substitution_rule("a", "AlwaysSuccess")  # in place: still first
    engine.create_tree_from_text(tree('<AlwaysFailure name="a"/>'))
    assert engine.tick_once() is NodeStatus.SUCCESS


def test_a_substitute_reads_the_ports_it_shares_and_keeps_the_replaced_type():
    """String substitution keeps the original's ports (as there, the node is built from its config)."""
    calls = Calls()
    engine = SequentialEngine()
    engine.register_action_behavior("Say", calls.action("say"), [{"name": "message", "direction": "input",
                                                                   "type": "string"}])
    engine.register_action_behavior("Mock", calls.action("mock"), [{"name": "message", "direction": "input",
                                                                    "type": "string"}])
    engine.add_substitution_rule("target", "Mock")
    engine.create_tree_from_text(tree('<Say name="target" message="hi"/>'))
    assert engine.tick_once() is NodeStatus.SUCCESS
    assert calls.seen == [("mock", "target", "hi")]
    assert engine.get_tree_status()["nodes"][0]["type"] == "Say"


def test_a_replaced_script_does_not_run():
    """Their JsonStringSubstitutionWithDelay: the Script becomes the registered action."""
    calls = Calls()
    engine = SequentialEngine()
    engine.register_action_behavior("MyTest", calls.action("mock"), [])
    engine.load_substitution_rules('{"SubstitutionRules": {"script_2": "MyTest"}}')
    engine.create_tree_from_text(tree('<Sequence><Script name="script_2" code=" val:=1 "/></Sequence>'))
    assert engine.tick_once() is NodeStatus.SUCCESS
    assert calls.seen == [("mock", "script_2", None)]
    assert engine.get_blackboard_data("val") is None


@pytest.mark.parametrize("status, scripts_run", [
    (NodeStatus.SUCCESS, {"won": 1, "after": 1}),
    (NodeStatus.FAILURE, {"lost": 1, "after": 1}),
    (NodeStatus.SKIPPED, {"after": 1}),
])
def test_a_test_node_runs_the_script_of_its_result_then_the_post_script(status, scripts_run):
    engine = SequentialEngine()
    engine.add_substitution_rule("a", TestNodeConfig(
        return_status=status, success_script="won:=1", failure_script="lost:=1", post_script="after:=1"))
    engine.create_tree_from_text(tree('<AlwaysSuccess name="a"/>'))
    assert engine.tick_once() is status
    assert {key: engine.get_blackboard_data(key) for key in scripts_run} == scripts_run
    assert all(engine.get_blackboard_data(key) is None for key in {"won", "lost", "after"} - set(scripts_run))


def test_complete_func_decides_the_result_each_time_the_node_completes():
    results = iter([NodeStatus.FAILURE, NodeStatus.SUCCESS])
    engine = SequentialEngine()
    engine.add_substitution_rule("a", TestNodeConfig(complete_func=lambda: next(results), success_script="ok:=1"))
    engine.create_tree_from_text(tree('<AlwaysSuccess name="a"/>'))
    assert engine.tick_once() is NodeStatus.FAILURE
    assert engine.tick_once() is NodeStatus.SUCCESS
    assert engine.get_blackboard_data("ok") == 1


def test_a_complete_func_answer_that_is_no_status_fails_the_tick():
    engine = SequentialEngine()
    engine.add_substitution_rule("a", TestNodeConfig(complete_func=lambda: "done"))
    engine.create_tree_from_text(tree('<AlwaysSuccess name="a"/>'))
    with pytest.raises(TypeError, match="complete_func returned 'done'"):
        engine.tick_once()


def test_a_script_error_in_a_config_is_a_load_error():
    engine = SequentialEngine()
    engine.add_substitution_rule("a", TestNodeConfig(post_script="x := := 1"))
    with pytest.raises(TreeLoadError, match="post_script"):
        engine.create_tree_from_text(tree('<AlwaysSuccess name="a"/>'))


def test_a_config_changed_after_the_rule_changes_no_rule():
    config = TestNodeConfig(return_status=NodeStatus.FAILURE)
    engine = SequentialEngine()
    engine.add_substitution_rule("a", config)
    config.return_status = NodeStatus.SUCCESS
    engine.create_tree_from_text(tree('<AlwaysSuccess name="a"/>'))
    assert engine.tick_once() is NodeStatus.FAILURE


def test_a_rule_may_replace_a_whole_subtree_use():
    engine = SequentialEngine()
    engine.add_substitution_rule("mysub", TestNodeConfig(return_status=NodeStatus.SUCCESS))
    engine.create_tree_from_text(SUB_XML)
    observer = engine.observer()
    assert observer.paths() == ["Sequence::1", "ForceSuccess::2", "first", "mysub", "ForceSuccess::5",
                                "AlwaysFailure::6"]
    assert engine.tick_once() is NodeStatus.SUCCESS


def test_a_thread_engine_gives_its_rules_to_the_trees_it_creates_afterwards():
    from kestrun.engine.thread_engine import ThreadEngine

    engine = ThreadEngine()
    try:
        xml = tree('<AlwaysFailure name="a"/>')
        before = engine.create_tree_from_text(xml, "before")
        engine.load_substitution_rules('{"SubstitutionRules": {"a": "AlwaysSuccess"}}')
        with pytest.raises(TypeError, match="TestNodeConfig"):
            engine.add_substitution_rule("b", 3)  # refused now, not in every tree made later
        assert engine.substitution_rules == [("a", "AlwaysSuccess")]
        after = engine.create_tree_from_text(xml, "after")
        assert (engine.tick_once(before), engine.tick_once(after)) == (NodeStatus.FAILURE, NodeStatus.SUCCESS)
        engine.clear_substitution_rules()
        assert engine.tick_once(engine.create_tree_from_text(xml, "cleared")) is NodeStatus.FAILURE
    finally:
        engine.stop_all_trees()
