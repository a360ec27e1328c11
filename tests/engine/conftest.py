"""Fixtures of the thread engine tests.

The per-tree engine is replaced by a recording fake, log lines are captured with a
real loguru sink, and worker threads still running when the session ends are
reported instead of keeping the interpreter alive.
"""

import gc
import os
import sys
import threading
import time

import pytest
from log_capture import LogCapture
from loguru import logger

import kestrun.engine.thread_engine as te

from .helpers import FakeCore, ThreadingProxy, ThreadRecorder, stop_everything


@pytest.fixture
def log():
    # Engines left over from earlier tests log their teardown when collected.
    gc.collect()
    capture = LogCapture()
    sink_id = logger.add(capture.sink, level="INFO", format="{message}")
    yield capture
    logger.remove(sink_id)


@pytest.fixture
def fake_core(monkeypatch):
    core = FakeCore()
    monkeypatch.setattr(te, "SequentialEngine", core.engine_class)
    yield core
    core.release_all()


@pytest.fixture
def engine(fake_core, log):
    eng = te.ThreadEngine()
    log.clear()
    yield eng
    fake_core.release_all()
    stop_everything(eng)


@pytest.fixture
def real_engine(log):
    """A ThreadEngine over the real core, every tree stopped when the test ends."""
    eng = te.ThreadEngine()
    yield eng
    stop_everything(eng)


@pytest.fixture
def threads(monkeypatch):
    recorder = ThreadRecorder()
    monkeypatch.setattr(te, "threading", ThreadingProxy(recorder.Thread))
    return recorder


# ---------------------------------------------------------------- leftover workers

_session = {}


def pytest_sessionfinish(session, exitstatus):
    _session["status"] = int(exitstatus)


def pytest_unconfigure(config):
    # Worker threads are not daemon threads: one that a fault left running would
    # keep the interpreter from ever exiting.
    deadline = time.monotonic() + 5
    left = []
    for thread in threading.enumerate():
        if thread is threading.main_thread() or thread.daemon:
            continue
        thread.join(max(0.0, deadline - time.monotonic()))
        if thread.is_alive():
            left.append(thread)
    if left:
        sys.stderr.write(f"\nthreads still running after the tests: {left!r}; not waiting for them\n")
        sys.stderr.flush()
        os._exit(_session.get("status") or 1)
