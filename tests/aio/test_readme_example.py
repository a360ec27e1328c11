"""The README's "From asyncio" example runs as printed, and both type checkers accept it."""

import pytest
from readme_examples import readme_example, run_readme_example, typing_checkers


def test_the_example_prints_what_the_readme_says(tmp_path):
    assert run_readme_example("From asyncio", tmp_path, "serving.py") == ["['hello ada', 'hello alan', 'hello grace']"]


# A misuse, what mypy calls it, what pyright calls it.
MISUSES = [
    ("async def f() -> str:\n    return await aengine.tick_until_success('t')", "return-value", "reportReturnType"),
    ("aengine.tick_once(3)", "arg-type", "reportArgumentType"),
]
MISUSE_HEAD = ("from kestrun.aio import AsyncEngine\nfrom kestrun.engine.thread_engine import ThreadEngine\n"
               "aengine = AsyncEngine(ThreadEngine())\n")


@pytest.mark.parametrize("name", ["mypy", "pyright"])
def test_the_example_is_clean_under_strict_checking(tmp_path, name):
    (tmp_path / "serving.py").write_text(readme_example("From asyncio"), encoding="utf-8")
    (tmp_path / "misuse.py").write_text(MISUSE_HEAD + "".join(line + "\n" for line, _, _ in MISUSES), encoding="utf-8")
    found = typing_checkers()[name]([tmp_path / "serving.py", tmp_path / "misuse.py"], tmp_path)
    assert [d for d in found if d.file == "serving.py"] == []
    codes = {d.code for d in found if d.file == "misuse.py"}
    for _, *expected in MISUSES:
        assert expected[name == "pyright"] in codes, (expected, codes)
