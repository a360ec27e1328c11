"""serve_model(): the model made ready, its copies loaded and the HTTP API listening, in
this process; the handle it returns stops all of it."""

from __future__ import annotations

import os
import sys
import threading
from typing import Callable, Sequence

from .checkpoint import resolve_model
from .defaults import (DEFAULT_CONTEXT, DEFAULT_HOST, DEFAULT_INSTANCES, DEFAULT_MODEL, DEFAULT_NUM_PREDICT,
                       DEFAULT_PORT, DEFAULT_QUANT, MAX_DEFAULT_THREADS, QUANTS)
from .http_api import ApiHandler, ApiState
from .instances import ModelCopies
from .listening import ClosableHttpServer
from .served_model import ModelFacts, read_facts

# How long close() waits for generations under way to see the stop (one token each).
_CLOSE_WAIT_S = 5.0


def default_threads(instances: int) -> int:
    """Threads a copy: the CPUs this process may use, shared out between the copies."""
    cpus = len(os.sched_getaffinity(0))
    return max(1, min(MAX_DEFAULT_THREADS, cpus // max(1, instances)))


def _stderr(line: str) -> None:
    print(f"model server: {line}", file=sys.stderr, flush=True)


class ServedModel:
    """A running server: ``url``, ``facts`` (what it serves), ``close()``; a context manager."""

    def __init__(self, server: ClosableHttpServer, copies: ModelCopies, facts: ModelFacts, host: str) -> None:
        self._server: ClosableHttpServer | None = server
        self.copies = copies
        self.facts = facts
        self.host = host
        self.port = server.server_address[1]
        self.url = f"http://{host}:{self.port}"
        self._thread = threading.Thread(target=server.serve_forever, args=(0.05,), name="model-server",
                                        daemon=True)
        self._thread.start()

    def describe(self) -> str:
        """e.g. ``HuggingFaceTB/SmolLM2-135M-Instruct (q8_0)``."""
        return f"{self.facts.names[0]} ({self.facts.quantization.lower()})"

    def close(self) -> None:
        if self._server is None:
            return
        server, self._server = self._server, None
        server.shutdown()
        server.server_close()  # the port is free from here on
        self.copies.close(_CLOSE_WAIT_S)
        server.drop_connections()
        self._thread.join(_CLOSE_WAIT_S)

    def __enter__(self) -> "ServedModel":
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()


def serve_model(model: str = DEFAULT_MODEL, *, host: str = DEFAULT_HOST, port: int = DEFAULT_PORT,
                aliases: Sequence[str] = (), instances: int = DEFAULT_INSTANCES, threads: int | None = None,
                quant: str = DEFAULT_QUANT, context: int = DEFAULT_CONTEXT,
                num_predict: int = DEFAULT_NUM_PREDICT,
                report: Callable[[str], None] = _stderr) -> ServedModel:
    """Serves ``model`` (a hub name, a checkpoint folder or a .gguf file) with Ollama's API on
    host:port (0: a free port) under its own name and each alias; returns once it answers."""
    if quant not in QUANTS:
        raise ValueError(f"quant must be one of {', '.join(QUANTS)}, not {quant!r}")
    if instances < 1:
        raise ValueError("instances must be at least 1")
    if context < 16:
        raise ValueError("context must be at least 16 tokens")
    threads = threads or default_threads(instances)
    found = resolve_model(model, quant, report)
    copies = ModelCopies(found.path, instances, context, threads)
    try:
        names = tuple(dict.fromkeys([found.name, *aliases]))
        facts = read_facts(found.path, copies.any_copy, names)
        state = ApiState(facts, copies, num_predict)
        handler = type("Handler", (ApiHandler,), {"state": state})
        server = ClosableHttpServer((host, port), handler)
    except BaseException:
        copies.close(0)
        raise
    return ServedModel(server, copies, facts, host)
