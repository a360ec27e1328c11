"""The README's example of watching a tree runs as printed, and both type checkers accept it."""

import pytest
from readme_examples import readme_example, run_readme_example, typing_checkers

from .conftest import needs_core


@needs_core("record", "xml")
def test_the_example_runs_and_writes_its_file(tmp_path):
    lines = run_readme_example("Watching trees", tmp_path, "watching.py")
    assert lines[0] == "True 3"
    assert lines[1] == "[('Sequence', 'RUNNING'), ('AlwaysSuccess', 'SUCCESS'), ('think', 'IDLE')]"
    assert lines[2] == "['thinker']"
    data = (tmp_path / "thinker.btlog").read_bytes()
    assert data.startswith(b"BTCPP4-FileLogger2\x01") and (len(data) - 31 - int.from_bytes(data[19:23], "little")) % 9 == 0


# A misuse, what mypy calls it, what pyright calls it: the package's types are precise, not Any.
MISUSES = [
    ('monitor.snapshot(engine)', "call-arg", "reportCallIssue"),
    ('status: str = monitor.snapshot(engine, "t")["status"]', "assignment", "reportAssignmentType"),
    ('monitor.FileLogger(engine, "t", 3)', "arg-type", "reportArgumentType"),
    ('monitor.trees()[0].engine_id', "attr-defined", "reportAttributeAccessIssue"),
]
MISUSE_HEAD = "import kestrun.monitor as monitor\nfrom kestrun.engine.thread_engine import ThreadEngine\nengine = ThreadEngine()\n"


@pytest.mark.parametrize("name", ["mypy", "pyright"])
def test_the_example_is_clean_under_strict_checking(tmp_path, name):
    (tmp_path / "watching.py").write_text(readme_example("Watching trees"), encoding="utf-8")
    (tmp_path / "misuse.py").write_text(MISUSE_HEAD + "".join(line + "\n" for line, _, _ in MISUSES),
                                        encoding="utf-8")
    found = typing_checkers()[name]([tmp_path / "watching.py", tmp_path / "misuse.py"], tmp_path)
    assert [d for d in found if d.file == "watching.py"] == []
    first = MISUSE_HEAD.count("\n") + 1
    flagged = {(d.line, d.code) for d in found if d.file == "misuse.py"}
    for offset, (_, *codes) in enumerate(MISUSES):
        assert (first + offset, codes[name == "pyright"]) in flagged, (MISUSES[offset][0], flagged)
