"""An ordinary import of the module: no agno needed, no demonstration names."""

import json
import os
import sys

from .host_runs import demo_env, run

DEMO_NAMES = ("CreateAgentOllama", "GetStreamResponse", "engine", "Agent", "Ollama", "RunResponse", "xml_text")
SCRIPT = f"""
import json, sys
import kestrun.engine.thread_engine as module
print(json.dumps({{
    "bound": [name for name in {DEMO_NAMES!r} if hasattr(module, name)],
    "engine_class": isinstance(getattr(module, "ThreadEngine", None), type),
    "name": module.__name__,
    "agno": sys.modules.get("agno", "absent") is None,
}}))
"""


def test_ordinary_import_needs_no_agno_and_defines_no_demo_names(standin, no_agno_path):
    server = standin()
    path = os.pathsep.join(p for p in (no_agno_path, os.environ.get("PYTHONPATH")) if p)
    done = run([sys.executable, "-c", SCRIPT], demo_env(server.url, PYTHONPATH=path),
               capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout) == {
        "bound": [], "engine_class": True, "name": "kestrun.engine.thread_engine", "agno": True,
    }
    assert server.requests == []
