"""Runs the type checkers on files, each in a child process with a time limit.

The checkers see the installed package, as a user's checker would: they run in a
scratch folder, away from the source tree. An editable install keeps its typing
files in the source tree, so for one the checkers are pointed there instead.
"""

import importlib.util
import json
import os
import re
import subprocess
import sys
from pathlib import Path
from typing import NamedTuple

REPO = Path(__file__).resolve().parents[2]
README = REPO / "README.md"
# Below the suite's own per-test limit, so that a stuck checker fails its test.
TIMEOUT = 45


class Diagnostic(NamedTuple):
    file: str  # base name
    line: int  # 1-based
    code: str  # mypy's error code or pyright's rule


def readme_example() -> str:
    """The first Python block of the README: the example a user copies."""
    match = re.search(r"^```python\n(.*?)^```", README.read_text(encoding="utf-8"), re.S | re.M)
    assert match, "README.md has no ```python block"
    return match.group(1)


def package_root() -> Path:
    """The folder holding the `kestrun` package that the tests import."""
    spec = importlib.util.find_spec("kestrun")
    assert spec is not None and spec.origin is not None, "kestrun is not installed"
    return Path(spec.origin).resolve().parent.parent


def is_editable_install() -> bool:
    return package_root() == (REPO / "src").resolve()


def stubbed_modules() -> list[str]:
    """Every module of the package that has a .pyi file, by dotted name."""
    root = package_root()
    return sorted(".".join(p.relative_to(root).with_suffix("").parts) for p in (root / "kestrun").rglob("*.pyi"))


def checker_env() -> dict[str, str]:
    env = dict(os.environ)
    env.pop("MYPYPATH", None)
    if is_editable_install():
        env["MYPYPATH"] = str(package_root())
    return env


def run(args: list[str], cwd: Path) -> subprocess.CompletedProcess[str]:
    return subprocess.run([sys.executable, *args], cwd=cwd, env=checker_env(), capture_output=True,
                          text=True, timeout=TIMEOUT)


def stubtest(modules: list[str], allowlist: Path, cwd: Path) -> subprocess.CompletedProcess[str]:
    return run(["-m", "mypy.stubtest", "--concise", "--allowlist", str(allowlist), *modules], cwd)


def mypy_strict(files: list[Path], cwd: Path) -> list[Diagnostic]:
    # --config-file= : no configuration of the folder or the user's may soften --strict.
    out = run(["-m", "mypy", "--strict", "--config-file=", f"--cache-dir={cwd / '.mypy_cache'}",
               f"--python-executable={sys.executable}", "--output=json", *map(str, files)], cwd)
    assert out.returncode in (0, 1), f"mypy failed to run:\n{out.stdout}\n{out.stderr}"
    diagnostics = []
    for line in out.stdout.splitlines():
        found = json.loads(line)
        if found["severity"] == "error":
            diagnostics.append(Diagnostic(Path(found["file"]).name, found["line"], found["code"]))
    return diagnostics


def pyright_strict(files: list[Path], cwd: Path) -> list[Diagnostic]:
    # basedpyright: pyright with its JavaScript and node from PyPI, so it runs offline.
    # Its "strict" mode is pyright's; its own stricter default adds rules pyright lacks.
    config = {"typeCheckingMode": "strict"}
    if is_editable_install():
        config["extraPaths"] = [str(package_root())]
    (cwd / "pyrightconfig.json").write_text(json.dumps(config), encoding="utf-8")
    out = run(["-m", "basedpyright", "--outputjson", "--pythonpath", sys.executable,
               "--project", str(cwd / "pyrightconfig.json"), *map(str, files)], cwd)
    assert out.returncode in (0, 1), f"basedpyright failed to run:\n{out.stdout}\n{out.stderr}"
    report = json.loads(out.stdout)
    return [Diagnostic(Path(found["file"]).name, found["range"]["start"]["line"] + 1, found.get("rule", ""))
            for found in report["generalDiagnostics"] if found["severity"] == "error"]


CHECKERS = {"mypy": mypy_strict, "pyright": pyright_strict}
