"""Calls that wait on tree workers, bounded in time so a hung worker fails a test instead of the run."""

import threading

CALL_TIMEOUT = 20.0


def bounded(fn, *args, timeout=CALL_TIMEOUT, **kwargs):
    outcome = {}

    def target():
        try:
            outcome["value"] = fn(*args, **kwargs)
        except BaseException as exc:  # re-raised on the test's thread below
            outcome["error"] = exc

    thread = threading.Thread(target=target, daemon=True)
    thread.start()
    thread.join(timeout)
    if thread.is_alive():
        raise AssertionError(f"{getattr(fn, '__name__', fn)} did not return within {timeout} s")
    if "error" in outcome:
        raise outcome["error"]
    return outcome["value"]


class BoundedEngine:
    """A ThreadEngine whose every method call is bounded."""

    def __init__(self, engine):
        self.engine = engine

    def __getattr__(self, name):
        method = getattr(self.engine, name)
        return lambda *args, **kwargs: bounded(method, *args, **kwargs)
