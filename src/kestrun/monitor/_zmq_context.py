"""The one ZeroMQ context of this process's publishers.

A context costs threads and descriptors (an IO thread, a reaper and their epoll sets and
mailboxes, four descriptors in all); one for each publisher ran the process out of
descriptors, and libzmq aborts the process when it cannot make a context's epoll set. All
publishers share this one; it starts the first time a publisher opens a socket.
"""

from __future__ import annotations

import os
import threading

import zmq

from kestrun.monitor import _descriptors

# One IO thread: a single epoll loop serves every socket of every publisher. What it carries
# is a monitor's requests and replies, far from the gigabyte a second that libzmq gives one
# IO thread; more of them would cost descriptors and threads and serve nobody faster.
IO_THREADS = 1
# Descriptors a context takes when it starts: the epoll set and mailbox of the reaper and of
# each IO thread.
START_DESCRIPTORS = 2 + 2 * IO_THREADS

_context: zmq.Context[zmq.Socket[bytes]] | None = None
# The process that made `_context`: a child after fork makes its own, since the parent's
# threads (the IO thread, the reaper) do not exist in the child.
_context_pid = 0
_lock = threading.Lock()


def start_cost() -> int:
    """Descriptors the next socket costs beyond its own: the context's, if it has not started
    in this process yet."""
    with _lock:
        return 0 if _context is not None and _context_pid == os.getpid() else START_DESCRIPTORS


def shared_context() -> zmq.Context[zmq.Socket[bytes]]:
    global _context, _context_pid
    with _lock:
        if _context is None or _context_pid != os.getpid():
            context: zmq.Context[zmq.Socket[bytes]] = zmq.Context(io_threads=IO_THREADS)
            # Each socket holds at least one descriptor (its mailbox), so the open-file limit
            # caps sockets before libzmq's default of 1,023 would (a publisher has two).
            limit = _descriptors.soft_limit() or context.get(zmq.SOCKET_LIMIT)
            context.set(zmq.MAX_SOCKETS, max(1, min(limit, context.get(zmq.SOCKET_LIMIT))))
            _context, _context_pid = context, os.getpid()
        return _context


def _after_fork_in_child() -> None:
    global _lock
    # Another thread of the parent may have held the lock at the fork; nobody will release it.
    _lock = threading.Lock()


os.register_at_fork(after_in_child=_after_fork_in_child)
