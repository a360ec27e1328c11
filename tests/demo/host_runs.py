"""Running the demonstration's host program and reading what it wrote."""

import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
# The host program is installed next to the interpreter that runs the tests.
HOST_PROGRAM = Path(sys.executable).parent / "kestrun-thread-engine-demo"
RUN_DEMO = REPO / "scripts" / "run-demo.sh"
RUN_TIMEOUT = 40  # below the suite's own per-test limit

QUESTIONS = ("中国上海的新闻", "中国北京的新闻")
INFO_LINES = (
    "初始化线程引擎",
    "注册动作节点: CreateAgentOllama",
    "注册动作节点: GetStreamResponse",
    "创建行为树: tree0",
    "创建行为树: tree1",
    "停止行为树: tree0",
    "停止行为树: tree1",
    "停止所有行为树",
)

# loguru's default line: "<time> | <LEVEL padded> | <name>:<function>:<line> - <message>"
_LOG_LINE = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d[^|]*\| (?P<level>[A-Z]+) *\| \S+ - (?P<message>.*)$")


def demo_env(ollama_url=None, **extra):
    env = dict(os.environ)
    env["AGNO_TELEMETRY"] = "false"
    if ollama_url is None:
        env.pop("OLLAMA_HOST", None)
    else:
        env["OLLAMA_HOST"] = ollama_url
    env.update(extra)
    return env


def run(argv, env, **kwargs):
    try:
        return subprocess.run([str(a) for a in argv], env=env, cwd=REPO, timeout=RUN_TIMEOUT, **kwargs)
    except subprocess.TimeoutExpired as exc:
        pytest.fail(f"{argv[0]} did not end within {RUN_TIMEOUT} s; stderr so far:\n{exc.stderr!r}")


def needs_host_program():
    """Skips the calling test in an install that says it has no host program (wheels leave
    it out); anywhere else a missing host program fails the test."""
    if os.environ.get("KESTRUN_NO_HOST_PROGRAM") == "1" and not HOST_PROGRAM.exists():
        pytest.skip(f"no {HOST_PROGRAM.name} in this install (a wheel)")


def run_host(ollama_url, **extra_env):
    needs_host_program()
    done = run([HOST_PROGRAM], demo_env(ollama_url, **extra_env), capture_output=True)
    return done.returncode, done.stdout.decode("utf-8"), done.stderr.decode("utf-8")


def log_lines(stderr):
    """(level, message) of every loguru line in stderr, in order."""
    found = []
    for line in stderr.splitlines():
        match = _LOG_LINE.match(line)
        if match:
            found.append((match["level"], match["message"]))
    return found


def infos(stderr):
    return [message for level, message in log_lines(stderr) if level == "INFO"]


def errors(stderr):
    return [message for level, message in log_lines(stderr) if level == "ERROR"]
