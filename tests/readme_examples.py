"""The README's examples as the suite runs them: the first ```python block of a section, run
as a user's script, and the type checkers of tests/typing to run over it."""

import importlib.util
import os
import re
import subprocess
import sys
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
SUBPROCESS_TIMEOUT = 45


def readme_example(section: str) -> str:
    """The first ```python block under the README heading `## {section}`."""
    text = REPO.joinpath("README.md").read_text(encoding="utf-8").split(f"## {section}\n", 1)[1]
    match = re.search(r"^```python\n(.*?)^```", text, re.S | re.M)
    assert match, f"the section {section!r} has no ```python block"
    return match.group(1)


def run_readme_example(section: str, folder: Path, file_name: str) -> list[str]:
    """Runs the example of `section` as the script `file_name` in `folder` (its working
    directory, where it may write) and returns the lines it printed; it must exit 0."""
    script = folder / file_name
    script.write_text(readme_example(section), encoding="utf-8")
    out = subprocess.run([sys.executable, str(script)], cwd=folder, capture_output=True, text=True,
                         timeout=SUBPROCESS_TIMEOUT, env={**os.environ, "AGNO_TELEMETRY": "false"})
    assert out.returncode == 0, out.stderr
    return out.stdout.splitlines()


def typing_checkers():
    # The typing folder's runner: the checkers see the package as a user's checker would.
    spec = importlib.util.spec_from_file_location("typing_checkers", REPO / "tests" / "typing" / "typing_checkers.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module.CHECKERS
