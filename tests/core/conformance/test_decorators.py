"""Decorators as BehaviorTree.CPP runs them: Repeat, RetryUntilSuccessful, Timeout, Delay, RunOnce,
KeepRunningUntilFailure, Inverter, ForceSuccess/ForceFailure, Precondition and the Loop nodes."""

import time

import pytest

from kestrun.core import NodeStatus

from .scenario_driver import Bench, cases, document, port, single
from .trees import step, wrap

CASES = {
    # after BehaviorTree.CPP's RetryTest.RetryTestA
    "RetryUntilSuccessful gives up after num_attempts": (
        single(wrap("RetryUntilSuccessful", step("action"), num_attempts="3")),
        [("plan", {"action": "F"}), ("tick", "F"), ("count", {"action": 3})],
    ),
    "RetryUntilSuccessful succeeds at once with a succeeding child": (
        single(wrap("RetryUntilSuccessful", step("action"), num_attempts="3")),
        [("plan", {"action": "S"}), ("tick", "S"), ("count", {"action": 1})],
    ),
    # after BehaviorTree.CPP's RepeatTestAsync.RepeatTestAsync
    "Repeat of an async action succeeds after three cycles": (
        single(wrap("Repeat", step("action"), num_cycles="3")),
        [("plan", {"action": "RS+"}), ("run", "S"), ("count", {"action": 6})],
    ),
    "Repeat of an async action stops at the first failure": (
        single(wrap("Repeat", step("action"), num_cycles="3")),
        [("plan", {"action": "RF+"}), ("run", "F"), ("count", {"action": 2})],
    ),
    # after BehaviorTree.CPP's RepeatTest.RepeatTestA
    "Repeat fails at once with a failing child": (
        single(wrap("Repeat", step("action"), num_cycles="3")),
        [("plan", {"action": "F"}), ("tick", "F"), ("count", {"action": 1})],
    ),
    "Repeat of a succeeding child cycles three times in one tickOnce": (
        single(wrap("Repeat", step("action"), num_cycles="3")),
        [("plan", {"action": "S"}), ("tick", "S"), ("count", {"action": 3})],
    ),
    # after BehaviorTree.CPP's Decorator.RunOnce
    "RunOnce ticks its child once, then is skipped": (
        single(wrap("Sequence", wrap("RunOnce", "<TestA/>"), "<TestB/>")),
        [("run", "S")] * 5 + [("count", {"TestA": 1, "TestB": 5})],
    ),
    # after BehaviorTree.CPP's Decorator.ForceFailure_* / ForceSuccess_* / Inverter_*
    "ForceFailure of a success": (single(wrap("ForceFailure", "<AlwaysSuccess/>")), [("run", "F")]),
    "ForceFailure of a failure": (single(wrap("ForceFailure", "<AlwaysFailure/>")), [("run", "F")]),
    "ForceSuccess of a failure": (single(wrap("ForceSuccess", "<AlwaysFailure/>")), [("run", "S")]),
    "ForceSuccess of a success": (single(wrap("ForceSuccess", "<AlwaysSuccess/>")), [("run", "S")]),
    "Inverter of a success": (single(wrap("Inverter", "<AlwaysSuccess/>")), [("run", "F")]),
    "Inverter of a failure": (single(wrap("Inverter", "<AlwaysFailure/>")), [("run", "S")]),
    "Inverter in a Sequence": (single(wrap("Sequence", wrap("Inverter", "<AlwaysFailure/>"), "<AlwaysSuccess/>")), [("run", "S")]),
    # after BehaviorTree.CPP's Decorator.KeepRunningUntilFailure
    "KeepRunningUntilFailure is RUNNING until its child fails": (
        single(wrap("KeepRunningUntilFailure", step("SuccessThenFail"))),
        [
            ("plan", {"SuccessThenFail": "SSF"}),
            ("tick", "R"),
            ("count", {"SuccessThenFail": 1}),
            ("tick", "R"),
            ("count", {"SuccessThenFail": 2}),
            ("tick", "F"),
            ("count", {"SuccessThenFail": 3}),
        ],
    ),
    # after BehaviorTree.CPP's PreconditionsDecorator.Integers
    "Precondition compares integers": (
        single(
            wrap(
                "Sequence",
                '<Script code="A:=1; B:=1; C:=3"/>',
                wrap("Precondition", "<TestA/>", **{"if": "A==B", "else": "FAILURE"}),
                wrap("Precondition", "<TestB/>", **{"if": "A==C", "else": "SUCCESS"}),
                wrap("Precondition", "<TestC/>", **{"if": "A!=C", "else": "FAILURE"}),
            )
        ),
        [("run", "S"), ("count", {"TestA": 1, "TestB": 0, "TestC": 1})],
    ),
    # after BehaviorTree.CPP's PreconditionsDecorator.DoubleEquals
    "Precondition compares doubles": (
        single(
            wrap(
                "Sequence",
                '<Script code=" A:=1.1; B:=(1.0+0.1); C:= 2.0 "/>',
                wrap("Precondition", "<TestA/>", **{"if": "A==B", "else": "FAILURE"}),
                wrap("Precondition", "<TestB/>", **{"if": "A==C", "else": "SUCCESS"}),
                wrap("Precondition", "<TestC/>", **{"if": "A!=C", "else": "FAILURE"}),
            )
        ),
        [("run", "S"), ("count", {"TestA": 1, "TestB": 0, "TestC": 1})],
    ),
    # after BehaviorTree.CPP's PreconditionsDecorator.StringEquals
    "Precondition compares strings": (
        single(
            wrap(
                "Sequence",
                "<Script code=\"A:='hello'\"/>",
                "<Script code=\"B:='world'\"/>",
                "<Script code=\"C:='world'\"/>",
                wrap("Precondition", "<TestA/>", **{"if": " A==B ", "else": "SUCCESS"}),
                wrap("Precondition", "<TestB/>", **{"if": " B==C ", "else": "FAILURE"}),
            )
        ),
        [("run", "S"), ("count", {"TestA": 0, "TestB": 1})],
    ),
    # after BehaviorTree.CPP's PreconditionsDecorator.ChecksConditionOnce
    "Precondition is not checked again while its child runs": (
        single(
            wrap(
                "Sequence",
                '<Script code="A:=0"/>',
                '<Script code="B:=0"/>',
                wrap("Precondition", '<KeepRunning _while="B==0"/>', **{"if": " A==0 ", "else": "FAILURE"}),
            )
        ),
        [("tick", "R"), ("set", "A", 1), ("tick", "R"), ("set", "B", 1), ("tick", "S")],
    ),
    # after BehaviorTree.CPP's PreconditionsDecorator.ChecksConditionAfterHalt
    "Precondition is checked again after a halt": (
        single(wrap("Precondition", "<KeepRunning/>", **{"if": "A==0", "else": "FAILURE"})),
        [("set", "A", 0), ("tick", "R"), ("reset",), ("set", "A", 1), ("tick", "F")],
    ),
    # after BehaviorTree.CPP's PreconditionsDecorator.ChecksConditionAfterSkippedChild
    "Precondition is checked again after a skipped child": (
        single(wrap("Precondition", '<KeepRunning _skipIf="skip"/>', **{"if": "A==0", "else": "FAILURE"})),
        [("set", "A", 0), ("set", "skip", True), ("tick", "K"), ("set", "A", 1), ("set", "skip", False), ("tick", "F")],
    ),
    # after BehaviorTree.CPP's PreconditionsDecorator.CanRunChildrenMultipleTimes
    "Precondition inside a Repeat is checked at each cycle": (
        single(
            wrap(
                "Sequence",
                '<Script code="A:=0"/><Script code="B:=0"/><Script code="C:=1"/>',
                wrap(
                    "Repeat",
                    wrap(
                        "Sequence",
                        wrap("Precondition", "<TestA/>", **{"if": " A==0 ", "else": "SUCCESS"}),
                        '<KeepRunning _while="C==0"/>',
                        '<KeepRunning _while="B==0"/>',
                    ),
                    num_cycles="3",
                ),
            )
        ),
        [
            ("tick", "R"),
            ("count", {"TestA": 1}),
            ("set", "A", 1),
            ("set", "B", 1),
            ("set", "C", 0),
            ("tick", "R"),
            ("count", {"TestA": 1}),
            ("set", "A", 0),
            ("set", "C", 1),
            ("tick", "S"),
            ("count", {"TestA": 2}),
        ],
    ),
    # after BehaviorTree.CPP's LoopNode.EmptyQueue_ReturnsSuccess / _ReturnsFailure / _ReturnsSkipped
    "LoopInt empty queue, if_empty SUCCESS": (
        single(wrap("LoopInt", step("CountTicks"), queue="", if_empty="SUCCESS", value="{val}")),
        [("plan", {"CountTicks": "S"}), ("run", "S"), ("count", {"CountTicks": 0})],
    ),
    "LoopInt empty queue, if_empty FAILURE": (
        single(wrap("LoopInt", step("CountTicks"), queue="", if_empty="FAILURE", value="{val}")),
        [("plan", {"CountTicks": "S"}), ("run", "F"), ("count", {"CountTicks": 0})],
    ),
    "LoopInt empty queue, if_empty SKIPPED": (
        single(wrap("LoopInt", step("CountTicks"), queue="", if_empty="SKIPPED", value="{val}")),
        [("plan", {"CountTicks": "S"}), ("run", "K"), ("count", {"CountTicks": 0})],
    ),
    # after BehaviorTree.CPP's LoopNode.ChildFailure_StopsLoop
    "LoopInt stops at the first failure": (
        single(wrap("LoopInt", step("FailOnThird"), queue="1;2;3;4;5", value="{val}")),
        [("plan", {"FailOnThird": "SSF"}), ("run", "F"), ("count", {"FailOnThird": 3})],
    ),
    # after BehaviorTree.CPP's LoopNode.RestartAfterCompletion
    "LoopInt goes over its queue again after a halt": (
        single(wrap("LoopInt", step("CountTicks"), queue="1;2;3", value="{val}")),
        [("plan", {"CountTicks": "S"}), ("run", "S"), ("count", {"CountTicks": 3}), ("reset",), ("run", "S"), ("count", {"CountTicks": 6})],
    ),
}

# after BehaviorTree.CPP's EntryUpdates.*: a subtree sees A through _autoremap
CHECK = (
    "Check",
    wrap(
        "Sequence",
        wrap("Fallback", '<WasEntryUpdated entry="A"/>', "<TestA/>"),
        wrap("SkipUnlessUpdated", "<TestB/>", entry="A"),
    ),
)
CHECK_CALL = '<SubTree ID="Check" _autoremap="true"/>'

CASES.update(
    {
        "WasEntryUpdated and SkipUnlessUpdated without the entry": (
            document(CHECK, ("Main", wrap("Sequence", CHECK_CALL)), main="Main"),
            [("run", "S"), ("count", {"TestA": 1, "TestB": 0})],
        ),
        "WasEntryUpdated and SkipUnlessUpdated after the entry is written": (
            document(CHECK, ("Main", wrap("Sequence", '<Script code="A:=1;B:=1"/>', CHECK_CALL)), main="Main"),
            [("run", "S"), ("count", {"TestA": 0, "TestB": 1})],
        ),
        "an entry written once is updated for the first check only": (
            document(CHECK, ("Main", wrap("Sequence", '<Script code="A:=1"/>', wrap("Repeat", CHECK_CALL, num_cycles="2"))), main="Main"),
            [("run", "S"), ("count", {"TestA": 1, "TestB": 1})],
        ),
        "an entry written before each check is updated each time": (
            document(CHECK, ("Main", wrap("Repeat", wrap("Sequence", '<Script code="A:=1"/>', CHECK_CALL), num_cycles="2")), main="Main"),
            [("run", "S"), ("count", {"TestA": 0, "TestB": 2})],
        ),
    }
)


FAULTS = {}


@pytest.mark.parametrize("xml, steps", cases(CASES, FAULTS))
def test_decorators(xml, steps):
    Bench().play_case(xml, steps)


def recording_bench():
    bench = Bench()
    bench.received = []

    def record(node):
        bench.received.append(node.getInputObject("value"))
        return NodeStatus.SUCCESS

    bench.action("Record", record, [port("value")])
    return bench


LOOPS = {
    # after BehaviorTree.CPP's LoopNode.StaticIntQueue, StaticDoubleQueue, StaticStringQueue, BoolQueue
    "LoopInt": ("LoopInt", "1;2;3;4;5", None, [1, 2, 3, 4, 5]),
    "LoopDouble": ("LoopDouble", "1.5;2.5;3.5", None, [1.5, 2.5, 3.5]),
    "LoopString": ("LoopString", "hello;world;test", None, ["hello", "world", "test"]),
    "LoopBool": ("LoopBool", "true;false;true", None, [True, False, True]),
    # after BehaviorTree.CPP's LoopNode.DynamicQueueFromBlackboard and VectorInput_Issue969: a Python
    # list stands for the std::deque / std::vector it puts on the blackboard
    "LoopInt from the blackboard": ("LoopInt", "{my_queue}", [10, 20, 30], [10, 20, 30]),
}


@pytest.mark.parametrize("element, queue_attribute, queue, expected", LOOPS.values(), ids=LOOPS.keys())
def test_loop_gives_each_value_to_its_child(element, queue_attribute, queue, expected):
    bench = recording_bench()
    bench.load(single(f'<{element} queue="{queue_attribute}" value="{{val}}"><Record value="{{val}}"/></{element}>'))
    if queue is not None:
        bench.engine.set_blackboard_data("my_queue", queue)
    assert bench.run() is NodeStatus.SUCCESS
    assert bench.received == expected
    assert [type(value) for value in bench.received] == [type(value) for value in expected]


def test_timeout_halts_a_child_that_takes_too_long():
    # after BehaviorTree.CPP's DeadlineTest.DeadlineTriggeredTest
    bench = Bench()
    bench.load(single(wrap("Timeout", step("action"), msec="100")))
    bench.plan({"action": "R"})
    assert bench.tick() is NodeStatus.RUNNING
    assert bench.statuses()["action"] is NodeStatus.RUNNING
    time.sleep(0.17)
    assert bench.tick() is NodeStatus.FAILURE
    assert bench.statuses()["action"] is NodeStatus.IDLE


def test_timeout_lets_a_quick_child_finish():
    # after BehaviorTree.CPP's DeadlineTest.DeadlineNotTriggeredTest (a longer deadline, for loaded machines)
    bench = Bench()
    bench.load(single(wrap("Timeout", step("action"), msec="500")))
    bench.plan({"action": "RS"})
    assert bench.tick() is NodeStatus.RUNNING
    time.sleep(0.05)
    assert bench.tick() is NodeStatus.SUCCESS
    assert bench.statuses()["action"] is NodeStatus.IDLE


def test_timeout_over_a_retrying_child_never_gives_idle():
    # after BehaviorTree.CPP's TimeoutAndRetry.Issue57 (shortened)
    bench = Bench()
    bench.load(single(wrap("Timeout", wrap("RetryUntilSuccessful", step("action"), num_attempts="1000"), msec="9")))
    bench.plan({"action": "F"})
    deadline = time.monotonic() + 0.2
    while time.monotonic() < deadline:
        assert bench.tick() is not NodeStatus.IDLE
        time.sleep(0.0005)


def test_delay_holds_its_child_back():
    # after BehaviorTree.CPP's Decorator.DelayWithXML (its upper bound on the time left out,
    # the delay longer, for loaded machines)
    bench = Bench()
    bench.load(single('<Delay delay_msec="300"><AlwaysSuccess/></Delay>'))
    start = time.monotonic()
    assert bench.tick() is NodeStatus.RUNNING
    time.sleep(0.05)
    assert bench.tick() is NodeStatus.RUNNING
    assert bench.run() is NodeStatus.SUCCESS
    assert time.monotonic() - start >= 0.3
