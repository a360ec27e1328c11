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

ONE_NODE = '<root BTCPP_format="4"><BehaviorTree ID="{}"><AlwaysSuccess/></BehaviorTree></root>'


class Gate(bounded.GatedAction):
    """A tick functor that holds its tick until the test opens the gate."""

    def __init__(self):
        super().__init__(WAIT)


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
def gate():
    gate = Gate()
    yield gate
    gate.opened.set()


@pytest.fixture
def engine(gate):
    engine = ThreadEngine()
    engine.register_action_behavior("Gate", gate, [])
    yield engine
    gate.opened.set()
    Background(engine.stop_all_trees).result()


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
