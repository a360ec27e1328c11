"""Fixtures of the demonstration tests: model-server stand-ins, a blocked agno, and the
demonstration run in this process against fake agno modules."""

import contextlib
import ctypes
import gc
import importlib
import io
import sys

import pytest
from loguru import logger


from .bounded_engine import BoundedEngine, bounded
from .fake_agno import AGNO_MODULES, FakeAgno, FakeDemoRun

MODULE = "kestrun.engine.thread_engine"
MAIN_FLAG = "kestrun_thread_engine_run_as_main"
_ABSENT = object()


@pytest.fixture(scope="session")
def no_agno_path(tmp_path_factory):
    """A PYTHONPATH entry whose sitecustomize makes every import of agno fail."""
    directory = tmp_path_factory.mktemp("no_agno")
    (directory / "sitecustomize.py").write_text('import sys; sys.modules["agno"] = None\n', encoding="utf-8")
    return str(directory)


@pytest.fixture(scope="module")
def fake_demo():
    """Runs the demonstration in this process, as the module's main program, over fake agno."""
    original = importlib.import_module(MODULE)
    package = sys.modules["kestrun.engine"]
    fakes = FakeAgno()
    saved = {name: sys.modules.get(name, _ABSENT) for name in AGNO_MODULES}
    flag = ctypes.c_int.in_dll(ctypes.CDLL(original.__file__), MAIN_FLAG)
    printed = io.StringIO()
    messages = []
    # Engines left over from earlier tests log their teardown when collected; keep
    # them out of this capture.
    gc.collect()
    gc.disable()
    sink = logger.add(lambda message: messages.append(message.record["message"]), level="INFO", format="{message}")
    try:
        sys.modules.update(fakes.modules())
        sys.modules.pop(MODULE)
        flag.value = 1
        with contextlib.redirect_stdout(printed):
            module = bounded(importlib.import_module, MODULE, timeout=60)
    finally:
        flag.value = 0
        logger.remove(sink)
        gc.enable()
        sys.modules[MODULE] = original
        package.thread_engine = original
        for name, value in saved.items():
            if value is _ABSENT:
                sys.modules.pop(name, None)
            else:
                sys.modules[name] = value
    assert module is not original
    yield FakeDemoRun(module, fakes, printed.getvalue(), list(fakes.calls), messages)


@pytest.fixture
def fakes(fake_demo):
    """The fake framework with the demonstration's own calls cleared."""
    fake_demo.fakes.calls.clear()
    return fake_demo.fakes


@pytest.fixture
def engine(fake_demo):
    """A new engine, of the demonstration's module, with both agent action classes registered."""
    module = fake_demo.module
    eng = BoundedEngine(module.ThreadEngine())
    eng.register_action_class(module.CreateAgentOllama, "CreateAgentOllama")
    eng.register_action_class(module.GetStreamResponse, "GetStreamResponse")
    yield eng
    eng.stop_all_trees()
