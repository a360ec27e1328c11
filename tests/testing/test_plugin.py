"""kestrun.testing as a pytest plugin, used by test modules of their own as a user writes them."""

import re
import subprocess
import sys
from pathlib import Path

import pytest
from readme_examples import readme_example, typing_checkers

USERS = Path(__file__).with_name("plugin_user")
SUBPROCESS_TIMEOUT = 60


def run_pytest(tmp_path, **files):
    """pytest on the given test modules (name -> text) in a folder of their own."""
    for name, text in files.items():
        (tmp_path / name).write_text(text, encoding="utf-8")
    return subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-W", "error", "-rf",
                           *files], cwd=tmp_path, capture_output=True, text=True, timeout=SUBPROCESS_TIMEOUT)


def test_the_readme_example_and_a_user_module_pass(tmp_path):
    out = run_pytest(tmp_path, **{"test_fetcher.py": readme_example("Testing trees"),
                                  "test_user.py": (USERS / "user_tests.py").read_text()})
    assert out.returncode == 0, out.stdout + out.stderr
    assert "4 passed" in out.stdout


def test_failures_show_expected_and_actual_side_by_side(tmp_path):
    out = run_pytest(tmp_path, **{"test_failing.py": (USERS / "failing_user_tests.py").read_text()})
    assert out.returncode == 1, out.stdout + out.stderr
    assert "3 failed" in out.stdout
    # one row per transition, '!' where the two lists differ
    assert re.search(r"expected\s+actual", out.stdout)
    assert re.search(r"!\s+0 second -> SUCCESS\s+first -> FAILURE", out.stdout)
    assert re.search(r"!\s+1 first -> FAILURE\s+second -> SUCCESS", out.stdout)
    assert "! failure_count: expected 2, actual 1" in out.stdout
    assert "no node has the path(s) ['third']" in out.stdout


# A misuse, what mypy calls it, what pyright calls it: the package's types are precise.
MISUSES = [
    ("TestNodeConfig(NodeStatus.SUCCESS)", "call-arg", "reportCallIssue"),
    ("ManualClock().advance('1')", "arg-type", "reportArgumentType"),
    ("count: str = StatisticsObserver(engine, 't').get_statistics(1).success_count", "assignment",
     "reportAssignmentType"),
    ("engine.add_substitution_rule('a', 3)", "arg-type", "reportArgumentType"),
]
MISUSE_HEAD = """\
from kestrun.core import NodeStatus
from kestrun.engine.thread_engine import ThreadEngine
from kestrun.monitor import StatisticsObserver
from kestrun.testing import ManualClock, TestNodeConfig
engine = ThreadEngine()
"""


@pytest.mark.parametrize("name", ["mypy", "pyright"])
def test_the_examples_are_clean_under_strict_checking(tmp_path, name):
    clean = {"test_fetcher.py": readme_example("Testing trees"), "test_user.py": (USERS / "user_tests.py").read_text(),
             "test_failing.py": (USERS / "failing_user_tests.py").read_text()}
    for file_name, text in clean.items():
        (tmp_path / file_name).write_text(text, encoding="utf-8")
    (tmp_path / "misuse.py").write_text(MISUSE_HEAD + "".join(line + "\n" for line, _, _ in MISUSES),
                                        encoding="utf-8")
    found = typing_checkers()[name]([tmp_path / f for f in [*clean, "misuse.py"]], tmp_path)
    assert [d for d in found if d.file in clean] == []
    first = MISUSE_HEAD.count("\n") + 1
    flagged = {(d.line, d.code) for d in found if d.file == "misuse.py"}
    for offset, (_, *codes) in enumerate(MISUSES):
        assert (first + offset, codes[name == "pyright"]) in flagged, (MISUSES[offset][0], flagged)
