"""Loading as BehaviorTree.CPP's factory tests use it: explicit forms, TreeNodesModel, includes,
main_tree_to_execute, reloading."""

import pytest

from kestrun.core import NodeStatus

from .scenario_driver import Bench, document, single
from .trees import wrap

CROSS_DOOR = {
    "IsDoorOpen": "F",
    "PassThroughDoor": "S",
    "OpenDoor": "S",
    "CloseDoor": "S",
    "PassThroughWindow": "S",
    "IsDoorClosed": "S",
    "PickLock": "S",
    "SmashDoor": "S",
}


def door_bench(results=CROSS_DOOR):
    """The CrossDoor actions, each answering the letters planned under its own ID."""
    bench = Bench()
    for action_id, letters in results.items():
        bench.plan({action_id: letters})
        bench.action(action_id, lambda node, action_id=action_id: bench.answer(action_id))
    return bench


# after BehaviorTree.CPP's BehaviorTreeFactory tests: its xml_text
EXPLICIT = (
    '<root BTCPP_format="4"><BehaviorTree ID="MainTree"><Fallback name="root_selector">'
    '<Sequence name="door_open_sequence"><Action ID="IsDoorOpen"/><Action ID="PassThroughDoor"/></Sequence>'
    '<Sequence name="door_closed_sequence"><Decorator ID="Inverter"><Action ID="IsDoorOpen"/></Decorator>'
    '<Action ID="OpenDoor"/><Action ID="PassThroughDoor"/><Action ID="CloseDoor"/></Sequence>'
    '<Action ID="PassThroughWindow"/></Fallback></BehaviorTree>'
    "<!-- TreeNodesModel is used only by the Graphic interface -->"
    '<TreeNodesModel><Action ID="IsDoorOpen"/><Action ID="PassThroughDoor"/><Action ID="CloseDoor"/>'
    '<Action ID="OpenDoor"/><Action ID="PassThroughWindow"/></TreeNodesModel></root>'
)

# after BehaviorTree.CPP's BehaviorTreeFactory tests: its xml_text_subtree (the tutorial's CrossDoor)
DOOR_SUBTREE = document(
    (
        "MainTree",
        wrap("Sequence", wrap("Fallback", wrap("Inverter", "<IsDoorClosed/>"), '<SubTree ID="DoorClosedSubtree"/>'), "<PassThroughDoor/>"),
    ),
    (
        "DoorClosedSubtree",
        wrap("Fallback", "<OpenDoor/>", wrap("RetryUntilSuccessful", "<PickLock/>", num_attempts="5"), "<SmashDoor/>"),
    ),
    main="MainTree",
)


def test_explicit_action_and_decorator_forms_with_a_nodes_model():
    bench = door_bench()
    bench.load(EXPLICIT)
    assert bench.run() is NodeStatus.SUCCESS
    assert bench.calls == ["IsDoorOpen", "IsDoorOpen", "OpenDoor", "PassThroughDoor", "CloseDoor"]


def test_node_names_default_to_their_ids():
    # after BehaviorTree.CPP's BehaviorTreeFactory.Subtree
    bench = door_bench()
    bench.load(DOOR_SUBTREE)
    names = {node["name"] for node in bench.engine.get_tree_status()["nodes"]}
    expected = {"Sequence", "Fallback", "Inverter", "IsDoorClosed", "PassThroughDoor", "OpenDoor", "RetryUntilSuccessful", "PickLock", "SmashDoor"}
    assert expected <= names


def test_crossing_a_locked_door():
    # the tutorial "Compose behaviors using Subtrees" (CrossDoor): the door is closed and locked,
    # the lock gives way at the third attempt
    bench = door_bench({**CROSS_DOOR, "OpenDoor": "F", "PickLock": "FFS"})
    bench.load(DOOR_SUBTREE)
    assert bench.run() is NodeStatus.SUCCESS
    assert bench.calls == ["IsDoorClosed", "OpenDoor", "PickLock", "PickLock", "PickLock", "PassThroughDoor"]


LOAD_ERRORS = {
    # after BehaviorTree.CPP's BehaviorTreeFactory.NotRegisteredNode
    "an action nobody registered": EXPLICIT,
    # after BehaviorTree.CPP's BehaviorTreeFactory.Issue7
    "an empty BehaviorTree": '<root BTCPP_format="4"><BehaviorTree ID="ReceiveGuest"></BehaviorTree></root>',
    # after BehaviorTree.CPP's BehaviorTreeFactory.WrongTreeName
    # after BehaviorTree.CPP's XMLParserTest.RejectedIncludeIsNotTheFirstDocument: ambiguous
    "two trees and no main_tree_to_execute": '<root BTCPP_format="4"><BehaviorTree ID="A"><AlwaysSuccess/></BehaviorTree><BehaviorTree ID="FromInclude"><AlwaysFailure/></BehaviorTree></root>',
    # after BehaviorTree.CPP's XMLParserTest.SubTreeModelMissingID_Bug7
    "a SubTree model without ID": '<root BTCPP_format="4"><BehaviorTree ID="MainTree"><AlwaysSuccess/></BehaviorTree><TreeNodesModel><SubTree><input_port name="some_port"/></SubTree></TreeNodesModel></root>',
    "main_tree_to_execute naming no tree": '<root BTCPP_format="4" main_tree_to_execute="Wrong Name"><BehaviorTree ID="MainTree"><AlwaysSuccess/></BehaviorTree></root>',
}


def nested(depth):
    return f'<root BTCPP_format="4"><BehaviorTree ID="Main">{"<Sequence>" * depth}<AlwaysSuccess/>{"</Sequence>" * depth}</BehaviorTree></root>'


# after BehaviorTree.CPP's BehaviorTreeFactory.MalformedXML_*
LOAD_ERRORS.update(
    {
        "not XML": "<not valid xml!!!",
        "no root element": '<something BTCPP_format="4"><BehaviorTree ID="Main"><AlwaysSuccess/></BehaviorTree></something>',
        "an empty ID beside another tree": '<root BTCPP_format="4"><BehaviorTree ID=""><AlwaysSuccess/></BehaviorTree><BehaviorTree ID="Other"><AlwaysSuccess/></BehaviorTree></root>',
        "two trees without IDs": '<root BTCPP_format="4"><BehaviorTree><AlwaysSuccess/></BehaviorTree><BehaviorTree><AlwaysFailure/></BehaviorTree></root>',
        "nesting deeper than 256": nested(300),
        "two children under BehaviorTree": '<root BTCPP_format="4"><BehaviorTree ID="Main"><AlwaysSuccess/><AlwaysFailure/></BehaviorTree></root>',
        "an empty text": "",
        "a root without trees": '<root BTCPP_format="4"></root>',
        # decided here: BTCPP_format="4" is required (BehaviorTree.CPP 4 loads the older
        # documents of its own tests, such as SkippingLogic's, that leave it out)
        "no BTCPP_format": '<root main_tree_to_execute="MainTree"><BehaviorTree ID="MainTree"><AlwaysSuccess/></BehaviorTree></root>',
        "an unknown node type": '<root BTCPP_format="4"><BehaviorTree ID="Main"><NonExistentNodeType/></BehaviorTree></root>',
    }
)


@pytest.mark.parametrize("xml", LOAD_ERRORS.values(), ids=LOAD_ERRORS.keys())
def test_load_errors(xml):
    with pytest.raises(RuntimeError):
        Bench().load(xml)


def test_moderate_nesting_loads():
    # after BehaviorTree.CPP's BehaviorTreeFactory.MalformedXML_ModerateNestingIsOK
    bench = Bench()
    bench.load(nested(50))
    assert bench.run() is NodeStatus.SUCCESS


def test_a_lone_tree_needs_no_id():
    # BehaviorTree.CPP's tests write <BehaviorTree> without an ID when it is the only one
    bench = Bench()
    bench.load('<root BTCPP_format="4"><BehaviorTree><TestA/></BehaviorTree></root>')
    assert bench.run() is NodeStatus.SUCCESS
    assert bench.ticks["TestA"] == 1


def test_subtree_ports_reach_the_parent_and_stay_out_of_it():
    # after BehaviorTree.CPP's BehaviorTreeFactory.SubTreeWithRemapping
    bench = Bench()
    bench.load(
        document(
            (
                "TalkToMe",
                wrap("Sequence", '<SaySomething message="{hello_msg}"/>', '<SaySomething message="{bye_msg}"/>', "<Script code=\" output:='done!' \"/>"),
            ),
            (
                "MainTree",
                wrap(
                    "Sequence",
                    "<Script code=\" talk_hello:='hello' \"/>",
                    "<Script code=\" talk_bye:='bye bye' \"/>",
                    '<SubTree ID="TalkToMe" hello_msg="{talk_hello}" bye_msg="{talk_bye}" output="{talk_out}"/>',
                    '<SaySomething message="{talk_out}"/>',
                ),
            ),
            main="MainTree",
        )
    )
    assert bench.run() is NodeStatus.SUCCESS
    assert bench.console == ["hello", "bye bye", "done!"]
    main = bench.engine.get_all_blackboard_data()
    assert {key: main.get(key) for key in ("talk_hello", "talk_bye", "talk_out")} == {
        "talk_hello": "hello",
        "talk_bye": "bye bye",
        "talk_out": "done!",
    }
    assert not {"hello_msg", "bye_msg", "output"} & main.keys()


def test_a_new_tree_replaces_the_old():
    # after BehaviorTree.CPP's BehaviorTreeReload.ReloadSameTree
    bench = Bench()
    bench.load(single("<AlwaysSuccess/>"))
    assert bench.run() is NodeStatus.SUCCESS
    bench.load(single("<AlwaysFailure/>"))
    assert bench.run() is NodeStatus.FAILURE


def tree_file(path, tree_id, body, include=None):
    include_element = f'<include path="{include}"/>' if include else ""
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(
        f'<root BTCPP_format="4" main_tree_to_execute="{tree_id}">{include_element}'
        f'<BehaviorTree ID="{tree_id}">{body}</BehaviorTree></root>'
    )


def sub_then_success(tree_id):
    return f'<Sequence><SubTree ID="{tree_id}"/><AlwaysSuccess/></Sequence>'


@pytest.fixture
def trees(tmp_path, monkeypatch):
    # BehaviorTree.CPP's tests/trees: an included file names its own main tree, which the includer ignores
    monkeypatch.chdir(tmp_path)
    tree_file(tmp_path / "parent_no_include.xml", "ParentNoInclude", "<AlwaysSuccess/>")
    tree_file(tmp_path / "child/child_no_include.xml", "ChildNoInclude", "<AlwaysSuccess/>")
    tree_file(tmp_path / "child/child_include_sibling.xml", "ChildIncludeSibling", sub_then_success("ChildNoInclude"), "child_no_include.xml")
    tree_file(tmp_path / "child/child_include_parent.xml", "ChildIncludeParent", sub_then_success("ParentNoInclude"), "../parent_no_include.xml")
    tree_file(tmp_path / "child/child/child_child_no_include.xml", "ChildChildNoInclude", "<AlwaysSuccess/>")
    tree_file(tmp_path / "child/child_include_child.xml", "ChildIncludeChild", sub_then_success("ChildChildNoInclude"), "child/child_child_no_include.xml")
    for child in ("child_no_include", "child_include_sibling", "child_include_child", "child_include_parent"):
        parent = child.replace("child_", "parent_include_child_", 1).replace("_no_include", "")
        child_id = "".join(part.title() for part in child.split("_"))
        tree_file(tmp_path / f"{parent}.xml", "Parent", sub_then_success(child_id), f"child/{child}.xml")
    tree_file(tmp_path / "include_cycle_a.xml", "IncludeCycleA", sub_then_success("IncludeCycleB"), "child/include_cycle_b.xml")
    tree_file(tmp_path / "child/include_cycle_b.xml", "IncludeCycleB", sub_then_success("IncludeCycleA"), "../include_cycle_a.xml")
    return tmp_path


def including(path, tree_id):
    # a document given as text: its include is resolved against the working directory
    return (
        f'<root BTCPP_format="4" main_tree_to_execute="Parent"><include path="{path}"/>'
        f'<BehaviorTree ID="Parent">{sub_then_success(tree_id)}</BehaviorTree></root>'
    )


INCLUDES = {
    # after BehaviorTree.CPP's BehaviorTreeFactory.CreateTreeFromFileWhichIncludesFileFromChildDirectory
    "a file in a child directory": ("child/child_no_include.xml", "ChildNoInclude"),
    # ...WhichIncludesFileFromChildDirectoryWhichIncludesFileFromSameDirectory
    "which includes a file beside it": ("child/child_include_sibling.xml", "ChildIncludeSibling"),
    # ...WhichIncludesFileFromChildDirectoryWhichIncludesFileFromChildDirectory
    "which includes a file in its child directory": ("child/child_include_child.xml", "ChildIncludeChild"),
    # ...WhichIncludesFileFromChildDirectoryWhichIncludesFileFromParentDirectory
    "which includes a file in its parent directory": ("child/child_include_parent.xml", "ChildIncludeParent"),
}


@pytest.mark.parametrize("path, tree_id", INCLUDES.values(), ids=INCLUDES.keys())
def test_includes_resolve_against_the_including_file(trees, path, tree_id):
    bench = Bench()
    bench.load(including(path, tree_id))
    assert bench.run() is NodeStatus.SUCCESS


def test_an_include_cycle_is_refused(trees):
    # after BehaviorTree.CPP's include cycle trees (include_cycle_a.xml, child/include_cycle_b.xml)
    with pytest.raises(RuntimeError):
        Bench().load(including("include_cycle_a.xml", "IncludeCycleA"))


FROM_FILES = {
    # after BehaviorTree.CPP's BehaviorTreeFactory.CreateTreeFromFile (its file carries BTCPP_format="4" here)
    "a file without includes": "parent_no_include.xml",
    # ...CreateTreeFromFileWhichIncludesFileFromSameDirectory
    "a file including one beside it": "child/child_include_sibling.xml",
    # ...CreateTreeFromFileWhichIncludesFileFromChildDirectory
    "a file including one in a child directory": "parent_include_child.xml",
    # ...WhichIncludesFileFromChildDirectoryWhichIncludesFileFromSameDirectory
    "two levels, the second beside the first": "parent_include_child_include_sibling.xml",
    # ...WhichIncludesFileFromChildDirectoryWhichIncludesFileFromChildDirectory
    "two levels, each in a child directory": "parent_include_child_include_child.xml",
    # ...WhichIncludesFileFromChildDirectoryWhichIncludesFileFromParentDirectory
    "two levels, the second back in the parent directory": "parent_include_child_include_parent.xml",
}


@pytest.mark.parametrize("path", FROM_FILES.values(), ids=FROM_FILES.keys())
def test_create_tree_from_file_resolves_includes_against_each_file(trees, monkeypatch, path):
    elsewhere = trees / "elsewhere"
    elsewhere.mkdir()
    monkeypatch.chdir(elsewhere)
    bench = Bench()
    bench.engine.create_tree_from_file(str(trees / path))
    assert bench.run() is NodeStatus.SUCCESS
