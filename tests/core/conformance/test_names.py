"""Names as BehaviorTree.CPP's name validation tests check them: port names at registration,
tree IDs, instance names and SubTree model port names at load."""

import pytest

from kestrun.core import NodeStatus

from .scenario_driver import Bench, port, single

# after BehaviorTree.CPP's NameValidation.IsAllowedPortName_Valid / _Invalid and PortTest.IllegalPorts
GOOD_PORT_NAMES = ["input", "output_value", "myPort123", "Port_With_Underscore"]
BAD_PORT_NAMES = ["", "1port", "123", "_private", "name", "ID", "_failureIf", "_skipIf", "_autoremap", "port name", "port.name", "port<T>"]


@pytest.mark.parametrize("name", GOOD_PORT_NAMES)
def test_port_names_accepted(name):
    Bench().engine.register_action_behavior("Good", lambda node: NodeStatus.SUCCESS, [port(name)])


NOT_A_LETTER = "a port name not starting with a letter is accepted at registration; BehaviorTree.CPP refuses it"
# these come from BehaviorTree.CPP's newest name validation; whether 4.10 has them is not settled here
NEWEST = " (from BehaviorTree.CPP's NameValidation tests, which may be newer than 4.10)"
FORBIDDEN = "a port name with a space, '.' or '<>' is accepted at registration; BehaviorTree.CPP refuses it" + NEWEST
PORT_FAULTS = {}


@pytest.mark.parametrize(
    "name",
    [
        pytest.param(name, id=repr(name), marks=[pytest.mark.xfail(strict=True, reason=PORT_FAULTS[name])] if name in PORT_FAULTS else [])
        for name in BAD_PORT_NAMES
    ],
)
def test_port_names_refused(name):
    with pytest.raises((ValueError, RuntimeError)):
        Bench().engine.register_action_behavior("Bad", lambda node: NodeStatus.SUCCESS, [port(name)])


def tree(tree_id, body="<AlwaysSuccess/>"):
    return f'<root BTCPP_format="4"><BehaviorTree ID="{tree_id}">{body}</BehaviorTree></root>'


LOADS = {
    # after BehaviorTree.CPP's NameValidationXMLTest.*
    "a plain tree ID": tree("MainTree"),
    "a tree ID with underscores": tree("My_Main_Tree"),
    "a Chinese tree ID": tree("检查门"),
    "a German tree ID": tree("Türöffner"),
    "an instance name": tree("MainTree", '<AlwaysSuccess name="my_success_node"/>'),
    "an instance name with spaces": tree("MainTree", '<AlwaysSuccess name="my success node"/>'),
    "an instance name with a period": tree("MainTree", '<AlwaysSuccess name="node.name"/>'),
    "a Japanese instance name": tree("MainTree", '<AlwaysSuccess name="成功ノード"/>'),
    "a SubTree model port": (
        '<root BTCPP_format="4" main_tree_to_execute="MainTree">'
        '<BehaviorTree ID="MainTree"><SubTree ID="MySubTree" input_value="{value}"/></BehaviorTree>'
        '<BehaviorTree ID="MySubTree"><AlwaysSuccess/></BehaviorTree>'
        '<TreeNodesModel><SubTree ID="MySubTree"><input_port name="input_value"/></SubTree></TreeNodesModel></root>'
    ),
}


@pytest.mark.parametrize("xml", LOADS.values(), ids=LOADS.keys())
def test_names_that_load(xml):
    bench = Bench()
    bench.load(xml)
    assert bench.run() is NodeStatus.SUCCESS


def model_port(name):
    return (
        '<root BTCPP_format="4" main_tree_to_execute="MainTree"><BehaviorTree ID="MainTree"><AlwaysSuccess/></BehaviorTree>'
        f'<TreeNodesModel><SubTree ID="MySubTree"><input_port name="{name}"/></SubTree></TreeNodesModel></root>'
    )


REFUSED = {
    # after BehaviorTree.CPP's NameValidationXMLTest.Invalid*
    "the tree ID Root": tree("Root"),
    "the tree ID root": tree("root"),
    "a tree ID with a space": tree("Main Tree"),
    "a tree ID with a period": tree("Main.Tree"),
    "a SubTree ID with a space": (
        '<root BTCPP_format="4" main_tree_to_execute="MainTree">'
        '<BehaviorTree ID="MainTree"><SubTree ID="Sub Tree"/></BehaviorTree>'
        '<BehaviorTree ID="Sub Tree"><AlwaysSuccess/></BehaviorTree></root>'
    ),
    "a SubTree model port with a space": model_port("input value"),
    "a SubTree model port named ID": model_port("ID"),
    "a SubTree model port starting with a digit": model_port("1port"),
}


LOAD_FAULTS = {}


@pytest.mark.parametrize(
    "xml",
    [
        pytest.param(xml, id=name, marks=[pytest.mark.xfail(strict=True, reason=LOAD_FAULTS[name])] if name in LOAD_FAULTS else [])
        for name, xml in REFUSED.items()
    ],
)
def test_names_refused_at_load(xml):
    with pytest.raises(RuntimeError):
        Bench().load(xml)
