"""Copies of one model, each serving one generation at a time, lent out in arrival order.

A llama.cpp context holds one sequence's state, so a copy is lent to one request until
it ends; requests waiting for a copy queue first come, first served, and one whose client
has gone leaves the queue without taking a copy.
"""

from __future__ import annotations

import collections
import threading
from pathlib import Path
from typing import Callable

import llama_cpp

# How often a queued request looks whether its client is still there.
_QUEUE_POLL_S = 0.05


class ModelCopies:
    def __init__(self, gguf_path: Path, count: int, context: int, threads: int) -> None:
        # Every copy maps the same file: the weights' pages are shared between them, each
        # copy adds its own context (KV cache and compute buffers).
        self.copies = [
            llama_cpp.Llama(str(gguf_path), n_ctx=context, n_batch=min(512, context), n_threads=threads,
                            n_threads_batch=threads, verbose=False)
            for _ in range(count)
        ]
        self.context = context
        self.threads = threads
        self._free = list(self.copies)
        self._queue: collections.deque[object] = collections.deque()
        self._changed = threading.Condition()
        self._closing = False

    @property
    def any_copy(self) -> llama_cpp.Llama:
        """A copy to read the vocabulary and metadata from (shared and read-only)."""
        return self.copies[0]

    @property
    def closing(self) -> bool:
        return self._closing

    def borrow(self, gone: Callable[[], bool]) -> llama_cpp.Llama | None:
        """The next free copy in arrival order, or None once the client is gone or the
        server is closing. Blocks (the GIL released while it waits)."""
        ticket = object()
        with self._changed:
            self._queue.append(ticket)
            try:
                while True:
                    if self._closing:
                        return None
                    if self._queue[0] is ticket and self._free:
                        self._queue.popleft()
                        return self._free.pop()
                    if gone():
                        return None
                    self._changed.wait(_QUEUE_POLL_S)
            finally:
                if ticket in self._queue:
                    self._queue.remove(ticket)
                self._changed.notify_all()

    def give_back(self, copy: llama_cpp.Llama) -> None:
        with self._changed:
            self._free.append(copy)
            self._changed.notify_all()

    def busy(self) -> int:
        with self._changed:
            return len(self.copies) - len(self._free)

    def waiting(self) -> int:
        with self._changed:
            return len(self._queue)

    def close(self, timeout: float) -> None:
        """Stops lending, waits up to timeout for the copies lent out (their generations
        stop at their next token), then frees every copy that came back."""
        with self._changed:
            self._closing = True
            self._changed.notify_all()
            self._changed.wait_for(lambda: len(self._free) == len(self.copies), timeout)
            returned = list(self._free)
            self._free.clear()
        for copy in returned:
            copy.close()
