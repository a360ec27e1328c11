"""The scripting language: one Script node per case, the blackboard before and after."""

import enum
import random
from xml.sax.saxutils import quoteattr

import pytest

from kestrun.core import NodeStatus, TreeLoadError
from kestrun.engine.sequential_engine import SequentialEngine

from .core_helpers import tree_xml


class Color(enum.IntEnum):
    RED = 1
    BLUE = 2


class Payload:
    """Compares equal to nothing else, so only identity can make a test pass."""


def script_engine(code, element="Script"):
    engine = SequentialEngine()
    engine.register_scripting_enums(Color)
    engine.register_scripting_enum("THE_ANSWER", 42)
    engine.create_tree_from_text(tree_xml(f"<{element} name=\"s\" code={quoteattr(code)}/>"))
    return engine


def run(code, before):
    engine = script_engine(code)
    for key, value in before.items():
        engine.set_blackboard_data(key, value)
    assert engine.tick_once() is NodeStatus.SUCCESS
    return engine


# (script, blackboard before, blackboard after: each value compared with == and by type)
GRAMMAR = {
    ":= creates an entry": ("x := 1", {}, {"x": 1}),
    "= changes an existing entry": ("x = 2", {"x": 1}, {"x": 2}),
    "compound assignments": ("a += 2; b -= 2; c *= 3; d /= 4", {"a": 1, "b": 1, "c": 2, "d": 8}, {"a": 3, "b": -1, "c": 6, "d": 2}),
    "an integer entry takes a fraction as a real": ("d /= 4", {"d": 10}, {"d": 2.5}),
    "a real entry stays real": ("f := 1.5; f += 1", {}, {"f": 2.5}),
    "precedence of * / over + -": ("x := 1 + 2 * 3 - 4 / 2", {}, {"x": 5.0}),
    "parentheses": ("x := (1 + 2) * 3", {}, {"x": 9}),
    "operators of a level group to the left": ("a := 10 - 3 - 2; b := 12 / 2 / 3; c := 5 ^ 3 | 4", {},
                                                {"a": 5, "b": 2.0, "c": 6}),
    "unary minus": ("x := -y + 1; z := - -2", {"y": 3}, {"x": -2, "z": 2}),
    "division gives a real": ("x := 7 / 2", {}, {"x": 3.5}),
    "comparisons": ("a := 1 < 2; b := 2 <= 1; c := 'ab' == 'ab'; d := 3 != 3.0; e := 2 >= 2; f := 3 > 4", {},
                    {"a": True, "b": False, "c": True, "d": False, "e": True, "f": False}),
    "chained comparison": ("x := 1 < y < 3; z := 1 < y < 2", {"y": 2}, {"x": True, "z": False}),
    "numeric strings compare as numbers": ("x := n < 5; y := '10' > '9'", {"n": "3"}, {"x": True, "y": True}),
    "logic": ("x := true && !false; y := false || 1 > 2", {}, {"x": True, "y": False}),
    "&& and || bind alike, left to right": ("x := true || false && false", {}, {"x": False}),
    "&& does not evaluate what cannot change its result": ("x := false && nobody > 1", {}, {"x": False}),
    "ternary": ("x := y > 2 ? 'big' : 'small'; z := y > 9 ? 1 : y > 4 ? 2 : 3", {"y": 5}, {"x": "big", "z": 2}),
    "strings join with ..": ("s := 'n=' .. n .. '!' .. f", {"n": 3, "f": 1.5}, {"s": "n=3!1.5"}),
    "two strings join with +": ("s := 'a' + 'b'; s += 'c'", {}, {"s": "abc"}),
    "whole reals join as integers": ("s := '' .. (4 / 2)", {}, {"s": "2"}),
    "booleans": ("b := true; c := !b", {}, {"b": True, "c": False}),
    "hexadecimal and exponents": ("x := 0x1F; y := 1.5e2; z := .5", {}, {"x": 31, "y": 150.0, "z": 0.5}),
    "bit operators": ("x := 6 & 3 | 8 ^ 1; y := ~0", {}, {"x": 11, "y": -1}),
    "registered enums": ("c := RED; d := c == BLUE; e := THE_ANSWER + 0", {}, {"c": 1, "d": False, "e": 42}),
    "Python values take part": ("r := i * f; t := b && s == 'txt'", {"i": 5, "f": 2.5, "b": True, "s": "txt"}, {"r": 12.5, "t": True}),
    "a Python int stays an int": ("i += 1", {"i": 5}, {"i": 6}),
    "a numeric string entry keeps a string": ("n += 1", {"n": "41"}, {"n": "42"}),
    "an entry holding a numeric string takes a number": ("n = 5", {"n": "3"}, {"n": 5}),
    "a string given to a number entry is read as a number": ("n = '7'; m = 'true'", {"n": 1, "m": False}, {"n": 7, "m": True}),
    "statements separated by ;, empty ones too": ("; a := 1;; b := a + 1;", {}, {"a": 1, "b": 2}),
    "whitespace and newlines": ("a :=\n 1 ;\n\tb := a", {}, {"a": 1, "b": 1}),
    "root entries from inside": ("@x := 3", {}, {"x": 3}),
}


@pytest.mark.parametrize("code, before, after", GRAMMAR.values(), ids=GRAMMAR.keys())
def test_grammar(code, before, after):
    engine = run(code, before)
    for key, expected in after.items():
        got = engine.get_blackboard_data(key)
        assert (got, type(got)) == (expected, type(expected)), key


# (script, blackboard before, what the error says)
RUNTIME_ERRORS = {
    "an entry nobody wrote": ("x := nope + 1", {}, "entry 'nope' was never written"),
    "= on an entry that does not exist": ("x = 2", {}, "entry 'x' does not exist yet (':=' creates it"),
    "arithmetic on a string": ("x := 'a' * 2", {}, "operand 'a' of '*' is not a number"),
    "a string plus a number": ("x := 'a' + 1", {}, "use '..' to join a string with a number"),
    "a string no number entry can take": ("n = 'abc'", {"n": 1}, "cannot assign 'abc' to entry 'n', which holds an integer"),
    "a number no string entry can take": ("s := 2", {"s": "abc"}, "cannot assign 2 to entry 's', which holds 'abc' (a string entry takes no number)"),
    "a Python object": ("x := o + 1", {"o": Payload()}, "entry 'o' holds a value of type Payload, which scripts cannot use"),
    "a compound assignment to nothing": ("x += 1", {}, "entry 'x' was never written, so '+=' has nothing to work on"),
    "comparing a string with a number": ("x := 'abc' < 1", {}, "cannot compare 'abc' with 1 using '<'"),
    "a condition that is no boolean": ("x := 'maybe' ? 1 : 2", {}, "'maybe' is no condition"),
    "bits of a real": ("x := 1.5 & 1", {}, "the operands of '&' must be whole numbers"),
}


@pytest.mark.parametrize("code, before, message", RUNTIME_ERRORS.values(), ids=RUNTIME_ERRORS.keys())
def test_runtime_errors_name_node_script_and_cause(code, before, message):
    engine = script_engine(code)
    for key, value in before.items():
        engine.set_blackboard_data(key, value)
    with pytest.raises(RuntimeError) as raised:
        engine.tick_once()
    assert str(raised.value).startswith(f"node 's' (Script): code script '{code}': ")
    assert message in str(raised.value)
    for key, value in before.items():  # what failed left the entries it read alone
        assert engine.get_blackboard_data(key) is value


SYNTAX_ERRORS = {
    "unfinished": ("x := (1 + ", "column 11: expected an operand, found the end of the script"),
    "two operators": ("x := 1 +* 2", "column 9: expected an operand, found '*'"),
    "unclosed string": ("x := 'abc", "column 6: string without its closing quote"),
    "unknown character": ("x $ 1", "column 3: unexpected character '$'"),
    "assigning to a number": ("1 := x", "the left side of ':=' must be a blackboard entry name"),
    "assigning to an enum": ("RED := 1", "cannot assign to 'RED', a registered enum"),
    "empty": ("  ", "the script is empty"),
    "missing ;": ("x := 1 y := 2", "expected ';' or the end of the script, found 'y'"),
    "ternary without :": ("x := a ? b", "expected ':' of the ?: operator"),
    "integer too large": ("x := 99999999999999999999", "integer out of range"),
    "a number glued to a name": ("x := 12ab", "invalid number '12a'"),
    "a later line": ("a := 1;\nb := )", "line 2, column 6: expected an operand, found ')'"),
    "arithmetic and bit operators unparenthesised": ("x := 1 + 2 & 3", "column 6: arithmetic and bit operators mixed"),
}


@pytest.mark.parametrize("code, message", SYNTAX_ERRORS.values(), ids=SYNTAX_ERRORS.keys())
def test_syntax_errors_are_load_errors_with_element_line_and_script(code, message):
    engine = SequentialEngine()
    engine.register_scripting_enums(Color)
    text = f'<root BTCPP_format="4">\n<BehaviorTree ID="Main">\n<Script code={quoteattr(code)}/>\n</BehaviorTree>\n</root>'
    with pytest.raises(TreeLoadError) as raised:
        engine.create_tree_from_text(text)
    assert str(raised.value).startswith(f'line 3: <Script>: code script "{code}": ')
    assert message in str(raised.value)


@pytest.mark.parametrize(
    "attribute, code",
    [("_skipIf", "x >"), ("_onSuccess", "x := := 1"), ("if", "(")],
    ids=["pre-condition", "post-condition", "Precondition"],
)
def test_every_script_attribute_is_parsed_at_load(attribute, code):
    element = "Precondition" if attribute == "if" else "AlwaysSuccess"
    inner = "<AlwaysSuccess/>" if element == "Precondition" else ""
    engine = SequentialEngine()
    with pytest.raises(TreeLoadError, match=f"<{element}>: {attribute} script "):
        engine.create_tree_from_text(tree_xml(f"<{element} {attribute}={quoteattr(code)}>{inner}</{element}>"))


BOUNDS = {
    "too long": ("x := 1;" * 3000, "the script is longer than 16384 characters"),
    "nested too deeply": ("x := " + "(" * 100 + "1" + ")" * 100, "nesting deeper than 64 levels"),
    "operator chain too long": ("x := " + " + ".join(["1"] * 400), "nested too deeply"),
}


@pytest.mark.parametrize("code, message", BOUNDS.values(), ids=BOUNDS.keys())
def test_scripts_are_bounded(code, message):
    with pytest.raises(TreeLoadError, match=message):
        script_engine(code)


def test_scripts_at_the_bounds_load_and_run():
    engine = run("x := " + "(" * 60 + "1" + ")" * 60 + "; y := " + " + ".join(["1"] * 200), {})
    assert (engine.get_blackboard_data("x"), engine.get_blackboard_data("y")) == (1, 200)


def test_garbage_never_crashes():
    alphabet = list("abxy019 ._'\"()+-*/=:;!&|^~<>?@{}$\\\n") + [":=", "==", "..", "&&", "||", "0x", "1e", "\u00e9"]
    rng = random.Random(8)
    loaded = 0
    for _ in range(400):
        code = "".join(rng.choice(alphabet) for _ in range(rng.randrange(1, 30)))
        try:
            engine = script_engine(code)
        except TreeLoadError:
            continue
        loaded += 1
        try:
            engine.tick_once()
        except RuntimeError:
            pass
    assert loaded > 0


def test_values_cross_between_python_and_scripts():
    payload, text = Payload(), "some text"
    engine = run("i := 2; f := 2.5; b := 1 < 2; s := 'x'; t := text .. ''", {"payload": payload, "text": text})
    assert [type(engine.get_blackboard_data(k)) for k in "ifbs"] == [int, float, bool, str]
    assert engine.get_blackboard_data("payload") is payload  # untouched: the same object
    assert engine.get_blackboard_data("text") is text  # read, not written: the same object
    assert engine.get_all_blackboard_data()["i"] == 2


def test_script_results_reach_actions_and_action_outputs_reach_scripts():
    engine = SequentialEngine()
    seen = []
    port = {"type": "object", "description": ""}
    engine.register_action_behavior(
        "Echo",
        lambda node: seen.append(node.getInputObject("v")) or node.setOutput("out", seen[-1] * 10) or NodeStatus.SUCCESS,
        [{"name": "v", "direction": "input", **port}, {"name": "out", "direction": "output", **port}],
    )
    engine.create_tree_from_text(tree_xml('<Sequence><Script code="v := 4"/><Echo v="{v}" out="{out}"/><Script code="r := out + 1"/></Sequence>'))
    assert engine.tick_once() is NodeStatus.SUCCESS
    assert seen == [4] and type(seen[0]) is int
    assert engine.get_blackboard_data("r") == 41


@pytest.mark.parametrize(
    "code, expected",
    [("x > 1", NodeStatus.SUCCESS), ("x > 5", NodeStatus.FAILURE), ("x", NodeStatus.SUCCESS), ("'false'", NodeStatus.FAILURE)],
)
def test_script_condition(code, expected):
    engine = script_engine(code, element="ScriptCondition")
    engine.set_blackboard_data("x", 2)
    assert engine.tick_once() is expected


def test_enum_registration_refuses_a_second_value_and_bad_names():
    engine = SequentialEngine()
    engine.register_scripting_enum("GO", 1)
    engine.register_scripting_enum("GO", 1)
    with pytest.raises(ValueError, match="already registered with the value 1, not 2"):
        engine.register_scripting_enum("GO", 2)
    with pytest.raises(ValueError, match="not a name scripts can use"):
        engine.register_scripting_enum("1st", 3)
    with pytest.raises(TypeError, match="expected an enum class"):
        engine.register_scripting_enums(42)
