"""Fixtures of the AsyncEngine tests: a ThreadEngine over the real core, its log lines,
and asyncio.run bounded in time on a helper thread (a blocked loop fails its test)."""

import asyncio

import pytest
from loguru import logger

import bounded
from log_capture import LogCapture
import kestrun.engine.thread_engine as te

TIMEOUT = 10.0
LOOPS = ["asyncio", "uvloop"]


@pytest.fixture
def log():
    capture = LogCapture()
    sink = logger.add(capture.sink, level="INFO")
    logger.enable("kestrun")
    yield capture
    logger.remove(sink)


@pytest.fixture
def engine(log):
    eng = te.ThreadEngine()
    yield eng
    bounded.BackgroundCall(eng.stop_all_trees).result(TIMEOUT)


@pytest.fixture(params=LOOPS)
def run(request):
    """run(main): asyncio.run(main()) on the loop named, within TIMEOUT."""
    if request.param == "uvloop":
        uvloop = pytest.importorskip("uvloop")
        factory = uvloop.new_event_loop
    else:
        factory = asyncio.new_event_loop

    def run_main(main):
        def in_a_loop():
            with asyncio.Runner(loop_factory=factory) as runner:
                return runner.run(asyncio.wait_for(main(), TIMEOUT))

        return bounded.BackgroundCall(in_a_loop).result(TIMEOUT + 5)

    return run_main
