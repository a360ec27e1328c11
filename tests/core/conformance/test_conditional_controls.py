"""IfThenElse, WhileDoElse, TryCatch and Switch as BehaviorTree.CPP runs them."""

import pytest

from .scenario_driver import Bench, cases, raises_at_load_or_tick, single
from .trees import step, wrap

A_B = "<TestA/><TestB/>"

CASES = {
    # after BehaviorTree.CPP's IfThenElseTest.*
    "IfThenElse true condition runs then": (single(wrap("IfThenElse", "<AlwaysSuccess/>", A_B)), [("run", "S"), ("count", {"TestA": 1, "TestB": 0})]),
    "IfThenElse false condition runs else": (single(wrap("IfThenElse", "<AlwaysFailure/>", A_B)), [("run", "S"), ("count", {"TestA": 0, "TestB": 1})]),
    "IfThenElse false condition without else fails": (single(wrap("IfThenElse", "<AlwaysFailure/>", "<TestA/>")), [("run", "F"), ("count", {"TestA": 0})]),
    "IfThenElse failing then fails": (single(wrap("IfThenElse", "<AlwaysSuccess/>", "<AlwaysFailure/>", "<TestA/>")), [("run", "F"), ("count", {"TestA": 0})]),
    "IfThenElse failing else fails": (single(wrap("IfThenElse", "<AlwaysFailure/>", "<TestA/>", "<AlwaysFailure/>")), [("run", "F"), ("count", {"TestA": 0})]),
    "IfThenElse waits for a RUNNING condition": (
        single(wrap("IfThenElse", step("cond"), A_B)),
        [("plan", {"cond": "RS"}), ("tick", "R"), ("count", {"TestA": 0}), ("run", "S"), ("count", {"TestA": 1})],
    ),
    "IfThenElse runs again after a halt": (
        single(wrap("IfThenElse", "<AlwaysSuccess/>", A_B)),
        [("run", "S"), ("count", {"TestA": 1}), ("reset",), ("run", "S"), ("count", {"TestA": 2})],
    ),
    # after BehaviorTree.CPP's WhileDoElseTest.*
    "WhileDoElse true condition runs do": (single(wrap("WhileDoElse", "<AlwaysSuccess/>", A_B)), [("run", "S"), ("count", {"TestA": 1, "TestB": 0})]),
    "WhileDoElse false condition runs else": (single(wrap("WhileDoElse", "<AlwaysFailure/>", A_B)), [("run", "S"), ("count", {"TestA": 0, "TestB": 1})]),
    "WhileDoElse false condition without else fails": (single(wrap("WhileDoElse", "<AlwaysFailure/>", "<TestA/>")), [("run", "F"), ("count", {"TestA": 0})]),
    "WhileDoElse failing do fails": (single(wrap("WhileDoElse", "<AlwaysSuccess/>", "<AlwaysFailure/>", "<TestA/>")), [("run", "F"), ("count", {"TestA": 0})]),
    "WhileDoElse failing else fails": (single(wrap("WhileDoElse", "<AlwaysFailure/>", "<TestA/>", "<AlwaysFailure/>")), [("run", "F"), ("count", {"TestA": 0})]),
    "WhileDoElse toggling condition, first false": (
        single(wrap("WhileDoElse", step("toggle"), A_B)),
        [("plan", {"toggle": "FS"}), ("run", "S"), ("count", {"TestA": 0, "TestB": 1})],
    ),
    "WhileDoElse toggling condition, first true": (
        single(wrap("WhileDoElse", step("toggle"), A_B)),
        [("plan", {"toggle": "SF"}), ("run", "S"), ("count", {"TestA": 1, "TestB": 0})],
    ),
    "WhileDoElse runs again after a halt": (
        single(wrap("WhileDoElse", "<AlwaysSuccess/>", A_B)),
        [("run", "S"), ("reset",), ("run", "S"), ("count", {"TestA": 2})],
    ),
    "WhileDoElse waits for a RUNNING condition": (
        single(wrap("WhileDoElse", step("cond"), A_B)),
        [("plan", {"cond": "RS"}), ("tick", "R"), ("count", {"TestA": 0, "TestB": 0}), ("run", "S"), ("count", {"TestA": 1})],
    ),
    # after BehaviorTree.CPP's TryCatchTest.*
    "TryCatch all try children succeed": (
        single(wrap("TryCatch", "<TestA/><TestB/><TestC/>")),
        [("run", "S"), ("count", {"TestA": 1, "TestB": 1, "TestC": 0})],
    ),
    "TryCatch first child fails, catch runs": (
        single(wrap("TryCatch", "<AlwaysFailure/>", A_B)),
        [("run", "F"), ("count", {"TestA": 0, "TestB": 1})],
    ),
    "TryCatch second child fails, catch runs": (
        single(wrap("TryCatch", "<TestA/>", "<AlwaysFailure/>", "<TestB/>")),
        [("run", "F"), ("count", {"TestA": 1, "TestB": 1})],
    ),
    "TryCatch failing catch still FAILURE": (single(wrap("TryCatch", "<AlwaysFailure/>", "<AlwaysFailure/>")), [("run", "F")]),
    "TryCatch succeeding catch still FAILURE": (single(wrap("TryCatch", "<AlwaysFailure/>", "<AlwaysSuccess/>")), [("run", "F")]),
    "TryCatch RUNNING try child": (
        single(wrap("TryCatch", step("try"), "<TestA/>")),
        [("plan", {"try": "RS"}), ("tick", "R"), ("run", "S"), ("count", {"TestA": 0})],
    ),
    "TryCatch RUNNING catch child": (
        single(wrap("TryCatch", "<AlwaysFailure/>", step("catch"))),
        [("plan", {"catch": "RF"}), ("tick", "R"), ("run", "F")],
    ),
    "TryCatch again after success": (
        single(wrap("TryCatch", A_B)),
        [("run", "S"), ("reset",), ("run", "S"), ("count", {"TestA": 2, "TestB": 0})],
    ),
    "TryCatch again after failure": (
        single(wrap("TryCatch", step("try"), "<TestA/>")),
        [("plan", {"try": "FS"}), ("run", "F"), ("count", {"TestA": 1}), ("reset",), ("run", "S"), ("count", {"TestA": 1})],
    ),
    "TryCatch halted without catch_on_halt does not run the catch": (
        single(wrap("TryCatch", "<KeepRunning/>", "<TestA/>")),
        [("tick", "R"), ("reset",), ("count", {"TestA": 0})],
    ),
    "TryCatch halted with catch_on_halt runs the catch": (
        single(wrap("TryCatch", "<KeepRunning/>", "<TestA/>", catch_on_halt="true")),
        [("tick", "R"), ("reset",), ("count", {"TestA": 1})],
    ),
    "TryCatch halted inside its catch does not run it again": (
        single(wrap("TryCatch", "<AlwaysFailure/>", step("catch"), catch_on_halt="true")),
        [("plan", {"catch": "R"}), ("tick", "R"), ("count", {"catch": 1}), ("reset",), ("count", {"catch": 1})],
    ),
    "TryCatch async catch inside a Sequence": (
        single(wrap("Sequence", wrap("TryCatch", "<AlwaysFailure/>", step("cleanup")), "<TestA/>")),
        [("plan", {"cleanup": "RRRRRS"})]
        + [("tick", "R")] * 5
        + [("tick", "F"), ("count", {"cleanup": 6, "TestA": 0})],
    ),
    "TryCatch single try child": (single(wrap("TryCatch", A_B)), [("run", "S"), ("count", {"TestA": 1, "TestB": 0})]),
    "TryCatch third of three try children fails": (
        single(wrap("TryCatch", "<TestA/><TestB/><AlwaysFailure/><TestC/>")),
        [("run", "F"), ("count", {"TestA": 1, "TestB": 1, "TestC": 1})],
    ),
}

SWITCH = single(
    wrap(
        "Switch2",
        step("action_1"),
        step("action_42"),
        step("action_default"),
        name="simple_switch",
        variable="{my_var}",
        case_1="1",
        case_2="42",
    )
)

# after BehaviorTree.CPP's SwitchTest.*: each action runs one tick, then succeeds
SWITCH_PLAN = ("plan", {"action_1": "RS", "action_42": "RS", "action_default": "RS"})
ALL_IDLE = {"action_1": "I", "action_42": "I", "action_default": "I"}

CASES.update(
    {
        "Switch2 without the variable takes the default": (
            SWITCH,
            [SWITCH_PLAN, ("tick", "R"), ("status", {"action_1": "I", "action_42": "I", "action_default": "R"}), ("tick", "S"), ("status", ALL_IDLE)],
        ),
        "Switch2 case 1": (
            SWITCH,
            [SWITCH_PLAN, ("set", "my_var", "1"), ("tick", "R"), ("status", {"action_1": "R", "action_42": "I", "action_default": "I"}), ("tick", "S"), ("status", ALL_IDLE)],
        ),
        "Switch2 case 2": (
            SWITCH,
            [SWITCH_PLAN, ("set", "my_var", "42"), ("tick", "R"), ("status", {"action_1": "I", "action_42": "R", "action_default": "I"}), ("tick", "S")],
        ),
        "Switch2 no matching case takes the default": (
            SWITCH,
            [SWITCH_PLAN, ("set", "my_var", "none"), ("tick", "R"), ("status", {"action_1": "I", "action_42": "I", "action_default": "R"}), ("tick", "S")],
        ),
        "Switch2 halts case 1 when the variable changes to no case": (
            SWITCH,
            [
                ("plan", {"action_1": "R", "action_default": "RS"}),
                ("set", "my_var", "1"),
                ("tick", "R"),
                ("tick", "R"),
                ("set", "my_var", ""),
                ("status", {"action_1": "R", "action_42": "I", "action_default": "I"}),
                ("tick", "R"),
                ("status", {"action_1": "I", "action_42": "I", "action_default": "R"}),
                ("tick", "S"),
                ("status", ALL_IDLE),
            ],
        ),
        "Switch2 halts case 1 when the variable changes to case 2": (
            SWITCH,
            [
                ("plan", {"action_1": "R", "action_42": "RS"}),
                ("set", "my_var", "1"),
                ("tick", "R"),
                ("set", "my_var", "42"),
                ("tick", "R"),
                ("status", {"action_1": "I", "action_42": "R", "action_default": "I"}),
                ("tick", "S"),
                ("status", ALL_IDLE),
            ],
        ),
        "Switch2 fails with its failing case": (
            SWITCH,
            [("plan", {"action_1": "RF"}), ("set", "my_var", "1"), ("tick", "R"), ("tick", "F"), ("status", ALL_IDLE)],
        ),
    }
)


@pytest.mark.parametrize("xml, steps", cases(CASES))
def test_conditional_controls(xml, steps):
    Bench().play_case(xml, steps)


WRONG_CHILD_COUNTS = {
    # after BehaviorTree.CPP's IfThenElseTest.InvalidChildCount_One / _Four and WhileDoElseTest's:
    # it builds these and throws at the first tick; an error at load is as good here
    "IfThenElse with one child": wrap("IfThenElse", "<AlwaysSuccess/>"),
    "IfThenElse with four children": wrap("IfThenElse", "<AlwaysSuccess/><TestA/><TestB/><TestC/>"),
    "WhileDoElse with one child": wrap("WhileDoElse", "<AlwaysSuccess/>"),
    "WhileDoElse with four children": wrap("WhileDoElse", "<AlwaysSuccess/><TestA/><TestB/><TestC/>"),
}


@pytest.mark.parametrize("body", WRONG_CHILD_COUNTS.values(), ids=WRONG_CHILD_COUNTS.keys())
def test_wrong_number_of_children_is_an_error(body):
    assert raises_at_load_or_tick(Bench(), single(body))


def test_try_catch_needs_two_children_at_load():
    # after BehaviorTree.CPP's TryCatchTest.MinimumTwoChildren_ParseTimeValidation
    with pytest.raises(RuntimeError):
        Bench().load(single(wrap("TryCatch", "<AlwaysSuccess/>")))
