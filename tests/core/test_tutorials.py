"""BehaviorTree.CPP's documentation tutorials whose trees need only Python actions, end to end."""

import pytest

from kestrun.core import NodeStatus
from kestrun.engine.sequential_engine import SequentialEngine

TEXT = {"type": "string", "description": ""}


class Robot:
    """The tutorials' dummy nodes, logging each call as "Node" or "Node:detail"."""

    def __init__(self, engine, move_ticks=3):
        self.log = []
        self.move_ticks = move_ticks
        self.door_open, self.door_locked, self.pick_attempts = False, True, 0
        self.engine = engine
        simple = {
            "CheckBattery": lambda node: self.say("CheckBattery"),
            "BatteryOK": lambda node: self.say("BatteryOK"),
            "OpenGripper": lambda node: self.say("OpenGripper"),
            "ApproachObject": lambda node: self.say("ApproachObject"),
            "CloseGripper": lambda node: self.say("CloseGripper"),
            "IsDoorClosed": lambda node: self.say("IsDoorClosed", not self.door_open),
            "PassThroughDoor": lambda node: self.say("PassThroughDoor", self.door_open),
            "OpenDoor": self.open_door,
            "PickLock": self.pick_lock,
            "SmashDoor": lambda node: self.say("SmashDoor"),
        }
        for action_id, functor in simple.items():
            engine.register_action_behavior(action_id, functor, [])
        engine.register_action_behavior("SaySomething", self.say_something, [{"name": "message", "direction": "input", **TEXT}])
        engine.register_action_behavior("ThinkWhatToSay", self.think, [{"name": "text", "direction": "output", **TEXT}])
        engine.register_action_behavior("MoveBase", MoveBase(self), [{"name": "goal", "direction": "input", **TEXT}])

    def say(self, what, ok=True):
        self.log.append(what)
        return NodeStatus.SUCCESS if ok else NodeStatus.FAILURE

    def say_something(self, node):
        return self.say("Say:" + node.getInputString("message"))

    def think(self, node):
        node.setOutput("text", "The answer is 42")
        return self.say("ThinkWhatToSay")

    def open_door(self, node):
        if not self.door_locked:
            self.door_open = True
        return self.say("OpenDoor", self.door_open)

    def pick_lock(self, node):
        self.pick_attempts += 1
        if self.pick_attempts >= 3:  # the tutorial's lock gives way at the third attempt
            self.door_locked, self.door_open = False, True
        return self.say("PickLock", self.door_open)

    def run(self, xml, loop="tick_until_success"):
        self.engine.create_tree_from_text(xml)
        return getattr(self.engine, loop)()


class MoveBase:
    """The tutorials' asynchronous action: RUNNING for a few ticks, then SUCCESS; halts are logged."""

    def __init__(self, robot):
        self.robot = robot
        self.remaining = 0

    def __call__(self, node):
        if node.status is NodeStatus.IDLE:
            self.robot.log.append("MoveBase:" + node.getInputString("goal"))
            self.remaining = self.robot.move_ticks
        self.remaining -= 1
        return NodeStatus.RUNNING if self.remaining > 0 else self.robot.say("MoveBase:done")

    def halt(self, node):
        self.robot.log.append("MoveBase:halted")


@pytest.fixture
def robot():
    return Robot(SequentialEngine())


def test_01_first_tree(robot):
    xml = """<root BTCPP_format="4"><BehaviorTree ID="MainTree"><Sequence name="root_sequence">
      <CheckBattery name="check_battery"/><OpenGripper name="open_gripper"/>
      <ApproachObject name="approach_object"/><CloseGripper name="close_gripper"/>
    </Sequence></BehaviorTree></root>"""
    assert robot.run(xml) == 1
    assert robot.log == ["CheckBattery", "OpenGripper", "ApproachObject", "CloseGripper"]


def test_02_blackboard_and_ports(robot):
    xml = """<root BTCPP_format="4"><BehaviorTree ID="MainTree"><Sequence name="root_sequence">
      <SaySomething message="hello"/><ThinkWhatToSay text="{the_answer}"/><SaySomething message="{the_answer}"/>
    </Sequence></BehaviorTree></root>"""
    robot.run(xml)
    assert robot.log == ["Say:hello", "ThinkWhatToSay", "Say:The answer is 42"]


REACTIVE = {
    "Sequence checks the battery once": (
        "Sequence", ["BatteryOK", "Say:mission started...", "MoveBase:1;2;3", "MoveBase:done", "Say:mission completed!"]),
    "ReactiveSequence checks it on every tick": (
        "ReactiveSequence",
        ["BatteryOK", "Say:mission started...", "MoveBase:1;2;3", "BatteryOK", "BatteryOK", "MoveBase:done",
         "Say:mission completed!"]),
}


@pytest.mark.parametrize("outer, log", REACTIVE.values(), ids=REACTIVE.keys())
def test_04_reactive_and_asynchronous(robot, outer, log):
    inner = '<SaySomething message="mission started..."/><MoveBase goal="1;2;3"/><SaySomething message="mission completed!"/>'
    body = f"<BatteryOK/>{inner}" if outer == "Sequence" else f"<BatteryOK/><Sequence>{inner}</Sequence>"
    xml = f'<root BTCPP_format="4"><BehaviorTree ID="MainTree"><{outer} name="root">{body}</{outer}></BehaviorTree></root>'
    assert robot.run(xml) == 3
    assert robot.log == log


def test_05_subtrees(robot):
    xml = """<root BTCPP_format="4" main_tree_to_execute="MainTree">
      <BehaviorTree ID="MainTree"><Sequence>
        <Fallback><Inverter><IsDoorClosed/></Inverter><SubTree ID="DoorClosed"/></Fallback>
        <PassThroughDoor/>
      </Sequence></BehaviorTree>
      <BehaviorTree ID="DoorClosed"><Fallback>
        <OpenDoor/><RetryUntilSuccessful num_attempts="5"><PickLock/></RetryUntilSuccessful><SmashDoor/>
      </Fallback></BehaviorTree>
    </root>"""
    robot.run(xml)
    assert robot.log == ["IsDoorClosed", "OpenDoor", "PickLock", "PickLock", "PickLock", "PassThroughDoor"]


def test_06_port_remapping(robot):
    xml = """<root BTCPP_format="4" main_tree_to_execute="MainTree">
      <BehaviorTree ID="MainTree"><Sequence>
        <Script code=" move_goal:='1;2;3' "/>
        <SubTree ID="MoveRobot" target="{move_goal}" result="{move_result}"/>
        <SaySomething message="{move_result}"/>
      </Sequence></BehaviorTree>
      <BehaviorTree ID="MoveRobot"><Fallback>
        <Sequence><MoveBase goal="{target}"/><Script code=" result:='goal reached' "/></Sequence>
        <ForceFailure><Script code=" result:='error' "/></ForceFailure>
      </Fallback></BehaviorTree>
    </root>"""
    assert robot.run(xml) == 3
    assert robot.log == ["MoveBase:1;2;3", "MoveBase:done", "Say:goal reached"]
    assert robot.engine.get_blackboard_data("move_result") == "goal reached"


def test_09_scripting(robot):
    robot.engine.register_scripting_enum("RED", 1)
    robot.engine.register_scripting_enum("BLUE", 2)
    robot.engine.register_scripting_enum("GREEN", 3)
    robot.engine.register_scripting_enum("THE_ANSWER", 42)
    xml = """<root BTCPP_format="4"><BehaviorTree><Sequence>
      <Script code=" msg:='hello world' "/>
      <Script code=" A:=THE_ANSWER; B:=3.14; color:=RED "/>
      <Precondition if="A&gt;-B &amp;&amp; color != BLUE" else="FAILURE"><Sequence>
        <SaySomething message="{A}"/><SaySomething message="{B}"/>
        <SaySomething message="{msg}"/><SaySomething message="{color}"/>
      </Sequence></Precondition>
    </Sequence></BehaviorTree></root>"""
    assert robot.run(xml) == 1
    assert robot.log == ["Say:42", "Say:3.14", "Say:hello world", "Say:1"]


def test_pre_and_post_conditions(robot):
    xml = """<root BTCPP_format="4"><BehaviorTree><Sequence>
      <MoveBase goal="home" _skipIf="at_home" _onSuccess="result := 0" _onFailure="result := -1"/>
      <SaySomething message="{result}" _while="result == 0"/>
    </Sequence></BehaviorTree></root>"""
    robot.engine.create_tree_from_text(xml)
    robot.engine.set_blackboard_data("at_home", False)
    assert robot.engine.tick_until_success() == 3
    assert robot.log == ["MoveBase:home", "MoveBase:done", "Say:0"]
    robot.log.clear()
    robot.engine.set_blackboard_data("at_home", True)
    assert robot.engine.tick_once() is NodeStatus.SUCCESS
    assert robot.log == ["Say:0"]


def test_halting_an_asynchronous_action(robot):
    xml = """<root BTCPP_format="4"><BehaviorTree><ReactiveSequence>
      <ScriptCondition code="battery &gt; 20"/>
      <MoveBase goal="far"/>
    </ReactiveSequence></BehaviorTree></root>"""
    robot.move_ticks = 100
    robot.engine.create_tree_from_text(xml)
    robot.engine.set_blackboard_data("battery", 90)
    assert robot.engine.tick_n_times(2) == [NodeStatus.RUNNING] * 2
    robot.engine.set_blackboard_data("battery", 10)
    assert robot.engine.tick_once() is NodeStatus.FAILURE
    assert robot.log == ["MoveBase:far", "MoveBase:halted"]
