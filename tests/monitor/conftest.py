"""Fixtures of the monitor tests: an engine whose action blocks until the test lets it go.

Every wait is bounded: a fault of the code under test fails a test, it never hangs the run.
"""

import pytest

import bounded

from kestrun.engine.thread_engine import ThreadEngine

WAIT = 10.0  # seconds any wait of these tests may last at most

# uid 1 top, 2 first, 3 gate
GATED = """<root BTCPP_format="4">
  <BehaviorTree ID="Main">
    <Sequence name="top">
      <AlwaysSuccess name="first"/>
      <Gate name="gate"/>
    </Sequence>
  </BehaviorTree>
</root>"""


def nested_tree(leaf):
    """A main tree and the subtree "Leaf" it uses, whose Fallback ends in the action `leaf`
    (named after it in lower case): uid 1 top, 2 first, 3 Leaf (SubTree), 4 its Fallback,
    5 no, 6 the action."""
    return f"""<root BTCPP_format="4" main_tree_to_execute="Main">
  <BehaviorTree ID="Main">
    <Sequence name="top">
      <AlwaysSuccess name="first"/>
      <SubTree ID="Leaf"/>
    </Sequence>
  </BehaviorTree>
  <BehaviorTree ID="Leaf">
    <Fallback>
      <AlwaysFailure name="no"/>
      <{leaf} name="{leaf.lower()}"/>
    </Fallback>
  </BehaviorTree>
</root>"""


ONE_NODE = '<root BTCPP_format="4"><BehaviorTree ID="{}"><AlwaysSuccess/></BehaviorTree></root>'


class Background(bounded.BackgroundCall):
    """fn(*args) on a daemon thread; result() waits for it, bounded."""

    timeout = WAIT


@pytest.fixture(autouse=True)
def leftovers():
    """The engines of the trees alive before the test made its own (autouse: taken before any
    other fixture makes an engine); the monitoring page's browser tests leave them out."""
    import kestrun.monitor as monitor

    engines = list({id(engine): engine for _, engine in monitor.trees()}.values())
    yield engines
    del engines[:]


def wait_until(predicate, what, timeout=WAIT):
    bounded.wait_until(predicate, what, timeout, poll=0.002)


@pytest.fixture
def engine(gate):
    engine = ThreadEngine()
    engine.register_action_behavior("Gate", gate, [])
    yield engine
    gate.opened.set()
    Background(engine.stop_all_trees).result()


def ticked_once(engine, gate, xml, tree_id):
    """`xml` loaded as `tree_id` and ticked once, its gate open: a tree that loggers can
    describe and record from their start."""
    gate.opened.set()
    engine.create_tree_from_text(xml, tree_id)
    engine.tick_once(tree_id)
    return engine


@pytest.fixture
def walker(engine, gate):
    """The gated tree "walker", loaded and ticked once, its gate open."""
    return ticked_once(engine, gate, GATED, "walker")


@pytest.fixture
def held(engine, gate):
    """The gated tree "walker", its worker held inside the Gate's tick: (engine, the tick's call)."""
    engine.create_tree_from_text(GATED, "walker")
    tick = Background(engine.tick_once, "walker")
    assert gate.entered.wait(WAIT), "the tick never reached the gate"
    return engine, tick


# One tick of GATED with the gate open, as BehaviorTree.CPP logs it: the Sequence runs, its
# children succeed and are reset, the Sequence succeeds, and the tree's root is reset.
ONE_TICK = [(1, "RUNNING"), (2, "SUCCESS"), (3, "SUCCESS"), (2, "IDLE"), (3, "IDLE"), (1, "SUCCESS"), (1, "IDLE")]


def needs_core(*methods):
    """Skips a test while the core's TreeObserver lacks one of `methods`."""
    from kestrun import _core

    missing = [name for name in methods if not hasattr(_core.TreeObserver, name)]
    return pytest.mark.skipif(bool(missing), reason=f"this build of the core has no TreeObserver.{missing}")
