"""Testing behaviour trees: substitution rules' test nodes, time a test moves, and what a tree did.

- `TestNodeConfig`: what a node replaced by a substitution rule does instead
  (`engine.add_substitution_rule("talk", TestNodeConfig(return_status=NodeStatus.FAILURE))`).
- `ManualClock`: time that moves only on `advance(seconds)`; an engine given one
  (`ThreadEngine(clock=clock)`, `SequentialEngine(clock=clock)`) runs every timer of its trees on it.
- `assert_transitions` and `assert_statistics`: checks on a `kestrun.monitor.StatisticsObserver`.
- A pytest plugin, enabled with `pytest_plugins = ["kestrun.testing"]` in a conftest.py: the
  fixtures `engine` (a ThreadEngine whose trees are all stopped after the test, on the
  `clock` fixture's clock when the test asks for `clock` too) and `clock`.

PYTEST_DONT_REWRITE: the assertions here say what differs themselves, and a test module
usually imports this module before pytest loads it as a plugin.
"""

from __future__ import annotations

from kestrun._core import ManualClock, TestNodeConfig
from kestrun.testing._assertions import assert_statistics, assert_transitions

__all__ = ["ManualClock", "TestNodeConfig", "assert_statistics", "assert_transitions"]

# The fixtures need pytest; the rest of the module does not.
try:
    import pytest as _pytest  # noqa: F401
except ImportError:  # pragma: no cover - pytest is there whenever a plugin is loaded
    pass
else:
    from kestrun.testing._fixtures import clock, engine  # noqa: F401
