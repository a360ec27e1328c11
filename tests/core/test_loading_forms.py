"""The forms of a description BehaviorTree.CPP 4 accepts: explicit node forms, includes,
<TreeNodesModel>, port defaults, {=} and @key, and the rules on tree IDs."""

import pytest

from kestrun.core import NodeStatus, TreeLoadError

from .core_helpers import OBJECT_PORT as PORT
from .core_helpers import tree_xml

ROOT = '<root BTCPP_format="4">'
PORT = {"type": "object", "description": ""}


def doc(*trees, main="Main"):
    """A document of (id, body) trees whose main tree is `main`."""
    body = "".join(f'<BehaviorTree ID="{tree_id}">{tree_body}</BehaviorTree>' for tree_id, tree_body in trees)
    return f'<root BTCPP_format="4" main_tree_to_execute="{main}">{body}</root>'


def test_description_attributes_are_notes_for_people(copying):
    # Groot2 writes _description on trees and nodes; it is neither a port nor refused.
    text = doc(
        ("Main", '<Sequence _description="a"><SubTree ID="Sub" _description="b"/><AlwaysSuccess _description="c"/></Sequence>'),
        ("Sub", '<Copy in="x" out="{o}" _description="d"/>'),
    ).replace('<BehaviorTree ID="Main">', '<BehaviorTree ID="Main" _description="the tree">')
    copying.create_tree_from_text(text)
    assert copying.tick_once() is NodeStatus.SUCCESS


EXPLICIT = {
    "Control and Action": ('<Control ID="Sequence" name="s"><Action ID="AlwaysSuccess"/><Action ID="Leaf" name="a"/></Control>',
                           NodeStatus.SUCCESS, ["Sequence", "AlwaysSuccess", "Leaf"]),
    "Decorator and Condition": ('<Decorator ID="Inverter"><Condition ID="Leaf" name="a"/></Decorator>', NodeStatus.FAILURE, ["Inverter", "Leaf"]),
    "mixed with compact forms": ('<Fallback><Action ID="AlwaysFailure"/><Leaf name="a"/></Fallback>', NodeStatus.SUCCESS, ["Fallback", "AlwaysFailure", "Leaf"]),
}


@pytest.mark.parametrize("body, status, types", EXPLICIT.values(), ids=EXPLICIT.keys())
def test_explicit_forms_are_their_node_types(scripted, body, status, types):
    scripted.load(body)
    assert scripted.tick("a=S") is status
    assert [node["type"] for node in scripted.engine.get_tree_status()["nodes"]] == types


FORM_ERRORS = {
    "explicit form without ID": (tree_xml("<Action/>"), "line 1: <Action>: missing attribute ID"),
    "explicit form of an unknown node": (tree_xml('<Action ID="Dance"/>'), "line 1: <Dance>: unknown element"),
    "explicit decorator without child": (tree_xml('<Decorator ID="Inverter"/>'), "line 1: <Inverter>: takes exactly one child, has 0"),
    "explicit form of a subtree": (doc(("Main", '<Action ID="SubTree"/>')), 'line 1: <Action>: a subtree is written <SubTree ID="...'),
    "tree ID Root": (doc(("Root", "<AlwaysSuccess/>"), main="Root"), 'ID "Root" cannot name a tree: "Root" is reserved'),
    "tree ID with a space": (doc(("My tree", "<AlwaysSuccess/>"), main="My tree"), 'ID "My tree" cannot name a tree: it holds a space'),
    "model port that is no port name": (
        ROOT + '<BehaviorTree ID="Main"><AlwaysSuccess/></BehaviorTree>'
        '<TreeNodesModel><SubTree ID="S"><input_port name="ID"/></SubTree></TreeNodesModel></root>',
        'name="ID" is no port name',
    ),
    "tree ID of a built-in node": (doc(("Sequence", "<AlwaysSuccess/>"), main="Sequence"), 'line 1: <BehaviorTree>: ID "Sequence" is the ID of a node'),
    "tree ID of a registered action": (doc(("Main", "<AlwaysSuccess/>"), ("Leaf", "<AlwaysSuccess/>")), 'line 1: <BehaviorTree>: ID "Leaf" is the ID of a node'),
    "subtree port the model requires": (
        doc(("Main", '<SubTree ID="Sub"/>'), ("Sub", "<AlwaysSuccess/>")).replace(
            "</root>", '<TreeNodesModel><SubTree ID="Sub"><input_port name="goal"/></SubTree></TreeNodesModel></root>'),
        "line 1: <SubTree>: port \"goal\" of subtree \"Sub\" has no default in <TreeNodesModel> and is not remapped",
    ),
    "two TreeNodesModel": (tree_xml("<AlwaysSuccess/>").replace("</root>", "<TreeNodesModel/><TreeNodesModel/></root>"), "<TreeNodesModel>: a second <TreeNodesModel>"),
    "model port without name": (
        tree_xml("<AlwaysSuccess/>").replace("</root>", '<TreeNodesModel><SubTree ID="S"><input_port/></SubTree></TreeNodesModel></root>'),
        "<input_port>: missing attribute name",
    ),
}


@pytest.mark.parametrize("text, message", FORM_ERRORS.values(), ids=FORM_ERRORS.keys())
def test_form_errors(scripted, text, message):
    with pytest.raises(TreeLoadError) as raised:
        scripted.engine.create_tree_from_text(text)
    assert message in str(raised.value)


MODEL = ('<TreeNodesModel><Action ID="Copy"><input_port name="in">editor metadata</input_port></Action>'
         '<SubTree ID="Sub"><input_port name="src" default="{x}"/><output_port name="dst" default="{y}"/>'
         '<input_port name="unused" default="plain"/></SubTree></TreeNodesModel>')

MODELLED = {
    "model defaults remap the ports": ('<SubTree ID="Sub"/>', {"y": "payload"}),
    "an explicit remapping wins over the default": ('<SubTree ID="Sub" dst="{z}"/>', {"z": "payload", "y": None}),
    "_autoremap ignores the model": ('<SubTree ID="Sub" _autoremap="true"/>', {"dst": "payload", "y": None}),
}


@pytest.mark.parametrize("use, expected", MODELLED.values(), ids=MODELLED.keys())
def test_tree_nodes_model_gives_subtree_ports_defaults(copying, use, expected):
    text = doc(("Main", use), ("Sub", '<Copy in="{src}" out="{dst}"/>')).replace("</root>", MODEL + "</root>")
    if "_autoremap" in use:
        text = text.replace('<Copy in="{src}"', '<Copy in="{x}"')
    copying.create_tree_from_text(text)
    payload = object()
    copying.set_blackboard_data("x", payload)
    assert copying.tick_once() is NodeStatus.SUCCESS
    for key, value in expected.items():
        assert copying.get_blackboard_data(key) is (payload if value == "payload" else value), key


PORTS = [
    {"name": "text", "direction": "input", "default": "fallback", **PORT},
    {"name": "number", "direction": "input", "default": 7, **PORT},
    {"name": "keyed", "direction": "input", "default": "{source}", **PORT},
    {"name": "out", "direction": "output", "default": "{result}", **PORT},
]


def test_port_defaults_stand_in_for_absent_attributes(engine):
    seen = {}

    def probe(node):
        seen.update(text=node.getInputObject("text"), number=node.getInputObject("number"), keyed=node.getInputObject("keyed"))
        node.setOutput("out", "written")
        return NodeStatus.SUCCESS

    engine.register_action_behavior("Probe", probe, PORTS)
    engine.create_tree_from_text(tree_xml('<Sequence><Probe/><Probe text="given" keyed="{other}" out="{elsewhere}"/></Sequence>'))
    engine.set_blackboard_data("source", "from source")
    engine.set_blackboard_data("other", "from other")
    engine.tick_once()
    assert seen == {"text": "given", "number": 7, "keyed": "from other"}  # the second use's
    assert engine.get_blackboard_data("result") == "written" and engine.get_blackboard_data("elsewhere") == "written"
    engine.create_tree_from_text(tree_xml("<Probe/>"))
    engine.set_blackboard_data("source", "from source")
    engine.tick_once()
    assert seen == {"text": "fallback", "number": 7, "keyed": "from source"}
    assert type(seen["number"]) is int


@pytest.mark.parametrize(
    "port, error, message",
    [({"default": "literal", "direction": "output"}, ValueError, "the default of an output port names a blackboard entry"),
     ({"default": [1]}, TypeError, "'default' must be a str, int, float or bool")],
    ids=["literal output default", "list default"],
)
def test_bad_port_defaults_are_refused_at_registration(engine, port, error, message):
    with pytest.raises(error, match=message):
        engine.register_action_behavior("A", print, [{"name": "p", "direction": "input", **PORT, **port}])


KEYS = {
    "{=} on an action port": ('<Copy in="{=}" out="{=}"/>', [], {"in": "payload"}, {"out": "payload"}),
    "spaces around a reference": ('<Copy in=" {x} " out="{y}"/>', [], {"x": "payload"}, {"y": "payload"}),
    "{=} remapping a subtree key": ('<SubTree ID="Sub" x="{=}" y="{=}"/>', [("Sub", '<Copy in="{x}" out="{y}"/>')], {"x": "payload"}, {"y": "payload"}),
    "@key reads and writes the root from a subtree": (
        '<SubTree ID="Sub"/>', [("Sub", '<Copy in="{@x}" out="{@y}"/>')], {"x": "payload"}, {"y": "payload"}),
    "@key through two subtrees": (
        '<SubTree ID="Outer"/>', [("Outer", '<SubTree ID="Inner"/>'), ("Inner", '<Copy in="{@x}" out="{@y}"/>')], {"x": "payload"}, {"y": "payload"}),
    "_autoremap leaves _private keys alone": (
        '<SubTree ID="Sub" _autoremap="true"/>', [("Sub", '<Sequence><Copy in="{x}" out="{_y}"/><Copy in="{_y}" out="{y}"/></Sequence>')],
        {"x": "payload", "_y": "parent's own"}, {"y": "payload", "_y": "parent's own"}),
}


@pytest.mark.parametrize("main, subtrees, before, after", KEYS.values(), ids=KEYS.keys())
def test_keys_and_references(copying, main, subtrees, before, after):
    payload = object()
    copying.create_tree_from_text(tree_xml(main, *subtrees))
    for key, value in before.items():
        copying.set_blackboard_data(key, payload if value == "payload" else value)
    assert copying.tick_once() is NodeStatus.SUCCESS
    for key, value in after.items():
        got = copying.get_blackboard_data(key)
        assert got is payload if value == "payload" else got == value, key


def write(path, text):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text, encoding="utf-8")
    return path


def include(path):
    return f'{ROOT}<include path="{path}"/>'


def test_includes_resolve_against_the_including_file(engine, tmp_path):
    write(tmp_path / "trees" / "leaf.xml", f'{ROOT}<BehaviorTree ID="Leafy"><AlwaysFailure/></BehaviorTree></root>')
    write(tmp_path / "trees" / "middle.xml", include("leaf.xml") + '<include path="leaf.xml"/>'
          '<BehaviorTree ID="Middle"><Inverter><SubTree ID="Leafy"/></Inverter></BehaviorTree></root>')
    main = write(tmp_path / "main.xml", '<root BTCPP_format="4" main_tree_to_execute="Main"><include path="trees/middle.xml"/>'
                 '<include path="trees/leaf.xml"/><BehaviorTree ID="Main"><SubTree ID="Middle"/></BehaviorTree></root>')
    engine.create_tree_from_file(str(main))
    assert engine.tick_once() is NodeStatus.SUCCESS
    assert engine.get_tree_status()["tree_name"] == "Main"


def test_includes_in_a_text_resolve_against_the_working_directory(engine, tmp_path, monkeypatch):
    write(tmp_path / "sub.xml", f'{ROOT}<BehaviorTree ID="Sub"><AlwaysFailure/></BehaviorTree></root>')
    monkeypatch.chdir(tmp_path)
    engine.create_tree_from_text('<root BTCPP_format="4" main_tree_to_execute="Main"><include path="sub.xml"/>'
                                 '<BehaviorTree ID="Main"><SubTree ID="Sub"/></BehaviorTree></root>')
    assert engine.tick_once() is NodeStatus.FAILURE


def test_a_lone_included_tree_runs(engine, tmp_path):
    write(tmp_path / "only.xml", f'{ROOT}<BehaviorTree ID="Only"><AlwaysFailure/></BehaviorTree></root>')
    engine.create_tree_from_text(include(tmp_path / "only.xml") + "</root>")
    assert engine.get_tree_status()["tree_name"] == "Only"


INCLUDE_ERRORS = {
    "a file including itself": ({"a.xml": include("a.xml") + "</root>"}, "a.xml", "<include>: include cycle: {d}/a.xml -> {d}/a.xml"),
    "a longer cycle": ({"a.xml": include("b.xml") + "</root>", "b.xml": include("a.xml") + "</root>"}, "a.xml",
                       "{d}/b.xml, line 1: <include>: include cycle: {d}/a.xml -> {d}/b.xml -> {d}/a.xml"),
    "a missing file": ({"a.xml": include("nowhere.xml") + "</root>"}, "a.xml", 'line 1: <include>: cannot read "{d}/nowhere.xml"'),
    "no path": ({"a.xml": f"{ROOT}<include/></root>"}, "a.xml", "line 1: <include>: missing attribute path"),
    "ros_pkg": ({"a.xml": f'{ROOT}<include path="x.xml" ros_pkg="p"/></root>'}, "a.xml", "attribute ros_pkg needs ROS"),
    "an error inside an included file": (
        {"a.xml": include("b.xml") + "</root>", "b.xml": f'{ROOT}<BehaviorTree ID="B">\n<Dance/></BehaviorTree></root>'}, "a.xml",
        "{d}/b.xml, line 2: <Dance>: unknown element"),
    "malformed included file": ({"a.xml": include("b.xml") + "</root>", "b.xml": "<root"}, "a.xml", "{d}/b.xml, line 1: malformed XML"),
    "one tree ID in two files": (
        {"a.xml": include("b.xml") + '<BehaviorTree ID="B"><AlwaysSuccess/></BehaviorTree></root>',
         "b.xml": f'{ROOT}<BehaviorTree ID="B"><AlwaysSuccess/></BehaviorTree></root>'}, "a.xml",
        'line 1: <BehaviorTree>: a second <BehaviorTree> with ID "B"'),
}


@pytest.mark.parametrize("files, loaded, message", INCLUDE_ERRORS.values(), ids=INCLUDE_ERRORS.keys())
def test_include_errors(engine, tmp_path, files, loaded, message):
    for name, text in files.items():
        write(tmp_path / name, text)
    engine.create_tree_from_text(tree_xml("<AlwaysFailure/>"))
    with pytest.raises(TreeLoadError) as raised:
        engine.create_tree_from_file(str(tmp_path / loaded))
    assert message.format(d=tmp_path.resolve()) in str(raised.value)
    assert engine.tick_once() is NodeStatus.FAILURE  # the previous tree stays
