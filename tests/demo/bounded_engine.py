"""A ThreadEngine whose every call is bounded in time, so a hung worker fails a test instead of the run."""

from bounded import BackgroundCall

CALL_TIMEOUT = 20.0


def bounded(fn, *args, timeout=CALL_TIMEOUT, **kwargs):
    return BackgroundCall(fn, *args, **kwargs).result(timeout)


class BoundedEngine:
    """A ThreadEngine whose every method call is bounded."""

    def __init__(self, engine):
        self.engine = engine

    def __getattr__(self, name):
        method = getattr(self.engine, name)
        return lambda *args, **kwargs: bounded(method, *args, **kwargs)
