"""Tree text a hostile or careless user may hand over: it is refused clearly, quickly and alone."""

import threading

import pytest

from kestrun.core import NodeStatus, TreeLoadError
from kestrun.engine.sequential_engine import SequentialEngine
from kestrun.engine.thread_engine import ThreadEngine

from .core_helpers import tree_xml
from .loading_helpers import best_load_seconds, fanout_xml, progress_during

NOT_ALLOWED = "is a character XML 1.0 does not allow"


def in_main(body):
    return tree_xml(f"\n{body}\n")  # the body on line 2


CHARACTERS = {
    "lone surrogate as a reference": (in_main('<SetBlackboard output_key="k" value="a&#xD800;b"/>'), "line 2: <SetBlackboard>: attribute 'value': &#xD800;"),
    "NUL as a reference": (in_main('<SetBlackboard output_key="k" value="a&#0;b"/>'), "line 2: <SetBlackboard>: attribute 'value': &#0;"),
    "NUL as a reference in text": (in_main("<Sequence>&#0;<AlwaysSuccess/></Sequence>"), "line 2: <Sequence>: text: &#0;"),
    "a reference beyond Unicode": (in_main('<AlwaysSuccess name="&#x110000;"/>'), "line 2: <AlwaysSuccess>: attribute 'name': &#x110000;"),
    "NUL in many digits": (in_main('<AlwaysSuccess name="&#00000000000000000000;"/>'), "attribute 'name': &#00000000000000000000;"),
    "U+FFFE as a reference": (in_main('<AlwaysSuccess name="&#xFFFE;"/>'), "attribute 'name': &#xFFFE;"),
    "NUL after the root": (tree_xml("<AlwaysSuccess/>") + "\n\x00<hidden/>", "line 2: after the document element: U+0000"),
    "lone surrogate in the str": (in_main('<AlwaysSuccess name="\ud800"/>'), "line 2: <AlwaysSuccess>: attribute 'name': U+D800 (a lone surrogate)"),
    "lone surrogate in a tree ID": ('<root BTCPP_format="4"><BehaviorTree ID="\udfff"><AlwaysSuccess/></BehaviorTree></root>', "<BehaviorTree>: attribute 'ID': U+DFFF"),
    "control character": (in_main('<AlwaysSuccess name="a\x01b"/>'), "attribute 'name': U+0001"),
    "control character in a name": (in_main("<Always\x1bSuccess/>"), "line 2: <Always"),
}


@pytest.mark.parametrize("text, message", CHARACTERS.values(), ids=CHARACTERS.keys())
def test_characters_xml_does_not_allow_are_load_errors(engine, text, message):
    engine.create_tree_from_text(tree_xml("<AlwaysFailure/>"))
    with pytest.raises(TreeLoadError) as raised:
        engine.create_tree_from_text(text)
    assert message in str(raised.value) and NOT_ALLOWED in str(raised.value)
    assert engine.tick_once() is NodeStatus.FAILURE  # the previous tree stays


@pytest.mark.parametrize(
    "written, stored",
    [("&#x41;&#66;", "AB"), ("tab\there", "tab\there"), ("&#x1F600;", "\U0001F600"), ("caf\u00e9 \u6811", "caf\u00e9 \u6811")],
    ids=["references", "tab", "astral reference", "non-ASCII"],
)
def test_allowed_characters_load_and_round_trip(engine, written, stored):
    engine.create_tree_from_text(tree_xml(f'<SetBlackboard output_key="k" value="{written}"/>'))
    engine.tick_once()
    assert engine.get_blackboard_data("k") == stored


@pytest.mark.parametrize("given", [tree_xml("<AlwaysSuccess/>").encode(), bytearray(b"<root/>"), 42], ids=["bytes", "bytearray", "int"])
def test_only_str_is_a_description(engine, given):
    with pytest.raises(TypeError, match="must be a str"):
        engine.create_tree_from_text(given)


HUGE = "9" * 5_000_000

LONG_VALUES = {
    "an attribute value": tree_xml(f'<Repeat num_cycles="{HUGE}"><AlwaysSuccess/></Repeat>'),
    "an element name": tree_xml(f"<A{HUGE}/>"),
    "an attribute name": tree_xml(f'<AlwaysSuccess a{HUGE}="1"/>'),
    "a tree ID": f'<root BTCPP_format="4" main_tree_to_execute="{HUGE}"><BehaviorTree ID="M"><AlwaysSuccess/></BehaviorTree></root>',
}


@pytest.mark.parametrize("text", LONG_VALUES.values(), ids=LONG_VALUES.keys())
def test_messages_quote_a_few_hundred_characters_of_a_value(engine, text):
    with pytest.raises(TreeLoadError) as raised:
        engine.create_tree_from_text(text)
    message = str(raised.value)
    assert message.startswith("line 1: <") and len(message) < 1000
    assert "99999" in message and "5000001 bytes in all" in message or "5000000 bytes in all" in message


@pytest.mark.parametrize("count, message", [(1024, None), (1025, "line 1: <SubTree>: more than 1024 attributes")])
def test_attributes_per_element_are_capped(engine, count, message):
    remaps = " ".join(f'k{i}="{{k{i}}}"' for i in range(count - 1))  # and the ID
    text = tree_xml(f'<SubTree ID="Sub" {remaps}/>', ("Sub", "<AlwaysSuccess/>"))
    if message is None:
        engine.create_tree_from_text(text)
        assert engine.tick_once() is NodeStatus.SUCCESS
    else:
        with pytest.raises(TreeLoadError, match=message):
            engine.create_tree_from_text(text)


@pytest.mark.parametrize("count, shown", [(2**70, "1180591620717411303424"), (10**13, "10000000000000"), (100_000_001, "100000001")])
def test_tick_n_times_refuses_counts_it_cannot_serve(engine, count, shown):
    engine.create_tree_from_text(tree_xml("<AlwaysSuccess/>"))
    with pytest.raises(ValueError, match=f"n={shown} is more ticks than one call serves \\(at most 100000000\\)"):
        engine.tick_n_times(count)
    assert engine.get_tree_status()["tick_count"] == 0
    assert engine.tick_n_times(-1) == [] and engine.tick_n_times(2) == [NodeStatus.SUCCESS] * 2


def test_the_count_limit_reaches_a_thread_engine_caller():
    engine = ThreadEngine()
    try:
        tree = engine.create_tree_from_text(tree_xml("<AlwaysSuccess/>"), "counted")
        with pytest.raises(RuntimeError, match="执行命令 tick_n_times 失败: .*n=1180591620717411303424 .*at most 100000000"):
            engine.tick_n_times(tree, 2**70)
        assert engine.tick_n_times(tree, 1) == [NodeStatus.SUCCESS]
    finally:
        engine.stop_all_trees()


# Expanding 2**levels uses of a subtree, each remapping many keys: loading must cost
# what the expanded tree holds, nothing per pair of remappings or per pair of nodes.
GROWTH = {
    "16 times the remappings per use": ((12, 25), (12, 400)),
    "8 times the subtree uses": ((9, 100), (12, 100)),
}


@pytest.mark.parametrize("small, large", GROWTH.values(), ids=GROWTH.keys())
def test_loading_grows_linearly_with_the_expanded_tree(engine, small, large):
    best_load_seconds(engine, fanout_xml(*small), runs=1)  # warm up
    ratio = best_load_seconds(engine, fanout_xml(*large)) / best_load_seconds(engine, fanout_xml(*small))
    # A linear load grows at most as the tree does (8 or 16 times); a quadratic one 64 or 256 times.
    assert ratio < 16, f"loading grew {ratio:.1f} times"


def test_other_threads_run_while_a_big_tree_loads(engine):
    text = fanout_xml(14, 200)
    share = progress_during(lambda: engine.create_tree_from_text(text))
    assert share > 0.3, f"a Python thread ran at {share:.0%} of its pace while the tree loaded"
    assert engine.tick_once() is NodeStatus.SUCCESS


def test_an_engine_that_is_loading_refuses_ticks_and_registrations(engine):
    engine.create_tree_from_text(tree_xml("<AlwaysSuccess/>"))
    text = fanout_xml(14, 200)
    loader = threading.Thread(target=engine.create_tree_from_text, args=(text,))
    attempts = {"tick": engine.tick_once, "register": lambda: engine.register_action_behavior("A", print, [])}
    refused = set()
    loader.start()
    while loader.is_alive():
        for what, attempt in attempts.items():
            try:
                attempt()
            except RuntimeError as error:
                assert "a tree is being loaded" in str(error)
                refused.add(what)
    loader.join(30)
    assert refused == {"tick", "register"}
    assert engine.get_tree_status()["tree_name"] == "L0"
