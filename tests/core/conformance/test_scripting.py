"""The scripting language as BehaviorTree.CPP's script parser tests use it.

Its GetScriptResult evaluates statements on one blackboard and returns the last value;
here each case is one Script node whose code ends in `r := <the expression>`, and the
blackboard afterwards is compared (numbers by value: BehaviorTree.CPP keeps them as doubles).
"""

import pytest

from kestrun.core import NodeStatus

from .scenario_driver import Bench, raises_at_load_or_tick, single


def script_xml(code):
    return single(f'<Script code="{code}"/>')


def run_script(code):
    bench = Bench()
    bench.load(script_xml(code))
    assert bench.tick() is NodeStatus.SUCCESS
    return bench.engine.get_all_blackboard_data()


# after BehaviorTree.CPP's ParserTest.AnyTypes
LITERALS = {
    "628": 628,
    "-628": -628,
    "0x100": 256,
    "0X100": 256,
    "3.14": 3.14,
    "-3.14": -3.14,
    "3.14e2": 314,
    "3.14e-2": 0.0314,
    "3e2": 300,
    "3e-2": 0.03,
    "'hello world '": "hello world ",
    "true": 1,
    "false": 0,
}


@pytest.mark.parametrize("literal, expected", LITERALS.items(), ids=LITERALS.keys())
def test_literals(literal, expected):
    value = run_script(f"r := {literal}")["r"]
    assert value == (expected if isinstance(expected, str) else pytest.approx(expected))


# after BehaviorTree.CPP's ParserTest.AnyTypes_Failing: not values
BAD_LITERALS = ["0X100g", "0X100.", "3foo", "65.", "65.43foo", "foo"]


@pytest.mark.parametrize("literal", BAD_LITERALS)
def test_bad_literals_are_errors(literal):
    assert raises_at_load_or_tick(Bench(), script_xml(f"r := {literal}"))


# after BehaviorTree.CPP's ParserTest.Equations: (code, blackboard afterwards)
EQUATIONS = {
    "sum": ("x:= 3; y:=5; r := x+y", {"x": 3, "y": 5, "r": 8}),
    "+=": ("x:= 3; x+=1", {"x": 4}),
    "+= with spaces": ("x:= 4; x += 1", {"x": 5}),
    "-=": ("x:= 5; x-=1", {"x": 4}),
    "-= with spaces": ("x:= 4; x -= 1", {"x": 3}),
    "*=": ("x:= 3; x*=2", {"x": 6}),
    "negation": ("x:= 6; r := -x", {"r": -6}),
    "/=": ("x:= 6; x/=2", {"x": 3}),
    "a name alone": ("y:= 5; r := y", {"r": 5}),
    "division is not integer division": ("y:= 5; r := y/2", {"r": 2.5}),
    "product": ("y:= 5; r := y*2", {"r": 10}),
    "difference": ("x:= 3; y:= 5; r := y-x", {"r": 2}),
    "bitwise and": ("x:= 3; y:= 5; r := y & x", {"r": 5 & 3}),
    "bitwise or": ("x:= 3; y:= 5; r := y | x", {"r": 5 | 3}),
    "bitwise xor": ("x:= 3; y:= 5; r := y ^ x", {"r": 5 ^ 3}),
    "strings add up": ("A:='hello'; B:=' '; C:='world'; r := A+B+C", {"A": "hello", "B": " ", "C": "world", "r": "hello world"}),
    "strings keep their spaces": (
        "A:='x'; B:='x'; C:='x'; A= '   right'; B= ' center '; C= 'left    '  ",
        {"A": "   right", "B": " center ", "C": "left    "},
    ),
    "less": ("x:= 3; y:= 5; r := x < y", {"r": 1}),
    "greater": ("x:= 3; y:= 5; r := y > x", {"r": 1}),
    "not equal": ("x:= 3; y:= 5; r := y != x", {"r": 1}),
    "equal": ("x:= 3; y:= 5; r := y == x", {"r": 0}),
    "not greater": ("x:= 3; y:= 5; r := x > y", {"r": 0}),
    "not less": ("x:= 3; y:= 5; r := y < x", {"r": 0}),
    "string equal": ("r := 'hello' == 'hello'", {"r": 1}),
    "string not equal": ("r := 'hello' != 'world'", {"r": 1}),
    "string less": ("r := 'hello' < 'world'", {"r": 1}),
    "string greater": ("r := 'hello' > 'world'", {"r": 0}),
    "ternary false": ("x:= 3; y:= 5; r := y == x ? 'T' : 'F'", {"r": "F"}),
    "ternary true": ("x:= 3; y:= 5; r := y != x ? 'T' : 'F'", {"r": "T"}),
    "compare with a literal": ("x:= 3; y:= 5; r := y == 5", {"r": 1}),
    "compare with another literal": ("x:= 3; r := x == 3", {"r": 1}),
    "true": ("r := true ", {"r": 1}),
    "the string 'true'": ("r := 'true' ", {"r": "true"}),
    "booleans": ("v1:= true; v2:= false", {"v1": 1, "v2": 0}),
    "assign true": ("v2:= false; v2 = true ", {"v2": 1}),
    "assign not false": ("v2:= false; v2 = !false ", {"v2": 1}),
    "assign not itself": ("v2:= true; v2 = !v2 ", {"v2": 0}),
    "and": ("v1:= true; v2:= false; r := v1 && v2", {"r": 0}),
    "or": ("v1:= true; v2:= false; r := v1 || v2", {"r": 1}),
    "and of parenthesised comparisons": ("x:= 3; y:= 5; r := (y == x) && (x == 3)", {"r": 0}),
    "or of parenthesised comparisons": ("x:= 3; y:= 5; r := (y == x) || (x == 3)", {"r": 1}),
    "and binds looser than comparison": ("x:= 3; y:= 5; r := y == x  &&  x == 3 ", {"r": 0}),
    "or binds looser than comparison": ("x:= 3; y:= 5; r := y == x  ||  x == 3 ", {"r": 1}),
    "a numeric string equals the number": ("par1:='3'; par2:=3; r := par1==par2", {"r": 1}),
    "a numeric string differs from another number": ("par1:='3'; par2:=4; r := par1!=par2", {"r": 1}),
    # after BehaviorTree.CPP's ParserTest.NewLine: a newline separates statements like ';'
    "a newline in the attribute": ("A:=5;&#10;B:=6", {"A": 5, "B": 6}),
    # after BehaviorTree.CPP's scripting grammar: parentheses let math and bit operators meet
    "bit operator over a parenthesised sum": ("a := (1 + 2) &amp; 3", {"a": 3}),
    "bit operators together": ("a := 1 &amp; 2 | 3", {"a": 3}),
}


@pytest.mark.parametrize("code, expected", EQUATIONS.values(), ids=EQUATIONS.keys())
def test_equations(code, expected):
    after = run_script(code)
    assert {key: after.get(key) for key in expected} == expected


# after BehaviorTree.CPP's ParserTest.Equations: each of these throws
ERRORS = {
    "bitwise xor with a non-integer": "y:= 5; r := y ^ 5.1",
    "a number entry cannot take a string entry": "x:= 3; A:='hello'; x=A",
    "a number entry cannot take a string": "x:= 3; x='msg'",
    "a string entry cannot take a number": "A:='hello'; A=1.0",
    "a string literal is not assignable": " 'hello' = 'world' ",
    "a string literal is not assignable from a number": " 'hello' = 2.0 ",
    "a number is not assignable": " 3.0 = 2.0 ",
    "= does not create an entry": "new_var=69",
    # the rest after BehaviorTree.CPP's scripting grammar and operators (operators.hpp), not a test:
    # its groups let an expression hold math or bit or string operators; mixing needs parentheses
    "math and bit operators mixed without parentheses": "a := 1 + 2 &amp; 3",
    # := on an existing entry converts like =: a string entry takes no number
    ":= with a number on an entry holding a string": "a := 's'; a := 1",
}


ERROR_FAULTS: dict[str, str] = {}


def test_compound_assignment_on_a_string_of_digits_keeps_a_string():
    # BehaviorTree.CPP throws for `a := '5'; a += 1` (operators.hpp: no compound assignment on a
    # non-numeric type); our scripts let numeric strings take part in arithmetic on purpose,
    # and the entry keeps its kind
    bench = Bench()
    bench.load(script_xml("a := '5'; a += 1"))
    assert bench.tick() is NodeStatus.SUCCESS
    assert bench.engine.get_blackboard_data("a") == "6"


@pytest.mark.parametrize(
    "code",
    [
        pytest.param(code, id=name, marks=[pytest.mark.xfail(strict=True, reason=ERROR_FAULTS[name])] if name in ERROR_FAULTS else [])
        for name, code in ERRORS.items()
    ],
)
def test_script_errors(code):
    bench = Bench()
    assert raises_at_load_or_tick(bench, script_xml(code))
    try:
        entries = bench.engine.get_all_blackboard_data()
    except RuntimeError:
        entries = {}
    assert "new_var" not in entries


def test_script_condition_gives_the_truth_of_its_last_expression():
    # after BehaviorTree.CPP's SequenceWithMemoryTest.Issue_636 and SubTree.SubtreeModels' use of ScriptCondition
    bench = Bench()
    bench.load(single('<Sequence><Script code="x := 1"/><ScriptCondition code="x += 1; x == 2"/><ScriptCondition code="x == 3"/></Sequence>'))
    assert bench.tick() is NodeStatus.FAILURE
    assert bench.engine.get_blackboard_data("x") == 2
