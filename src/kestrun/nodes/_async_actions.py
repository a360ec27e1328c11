"""Where async actions run: one event loop thread per process.

The core calls this module when a tick functor returns an awaitable (what an
``async def`` functor returns). The awaitable runs as a task of the process's event
loop, a daemon thread started when first needed and stopped at exit; its node stays
RUNNING until the task ends, and the task's end wakes the node's tree (the same
signal as ``TreeNode.emitWakeUpSignal()``).

A tree's worker hands its awaitable over without waiting for the loop: it appends it
to a queue and wakes the loop only when the queue was empty, so trees that start at
once share one wake-up, and the loop makes all their tasks in one callback. Each task
runs in a copy of the context its tick ran in (as a coroutine handed over with
asyncio.run_coroutine_threadsafe would), not in the context of whichever tick woke the loop.
"""

import asyncio
import atexit
import collections
import contextvars
import os
import threading

__all__ = ["AwaitedAction", "event_loop", "task_worker", "watch_loop_thread"]

# Bounds of the waits on the loop thread: its start, a halted action's cancellation,
# and the loop's winding down at exit.
_START_TIMEOUT = 10.0
HALT_TIMEOUT = 5.0
_STOP_TIMEOUT = 5.0

_lock = threading.Lock()
_loop = None
_loop_ident = None
_thread = None
_exiting = False

# Awaitables handed over and not yet made tasks, and whether the loop has been asked to
# take them (appended and cleared with the GIL held, which orders the two threads).
_handed_over = collections.deque()
_take_asked = False
# Halts waiting for their task to end share one condition: a task's end notifies it only
# when somebody waits.
_halts = threading.Condition(threading.Lock())
# How many awaitables each tree's worker (by thread id) has running on the loop: a
# tree with one waits on this loop, and the loop must never block on it.
awaiting = {}
# In an action's task (and the tasks it makes): the thread id of the worker whose tree
# that action belongs to, so that awaiting a command of that very tree can be refused.
task_worker = contextvars.ContextVar("kestrun_task_worker", default=None)
# Who is told which thread the loop runs on (0: none).
_loop_thread_watchers = []


def watch_loop_thread(watcher):
    """Calls ``watcher(thread_id, awaiting)`` now and whenever the loop thread changes."""
    _loop_thread_watchers.append(watcher)
    watcher(_loop_ident or 0, awaiting)


def _tell_watchers(ident):
    for watcher in _loop_thread_watchers:
        watcher(ident, awaiting)


def _serve(loop, started):
    global _loop_ident
    _loop_ident = threading.get_ident()
    _tell_watchers(_loop_ident)
    asyncio.set_event_loop(loop)
    started.set()
    loop.run_forever()


def event_loop():
    """The process's loop of async actions, started on the first call."""
    global _loop, _thread
    loop = _loop
    if loop is not None:
        return loop
    with _lock:
        if _loop is None:
            if _exiting:
                raise RuntimeError("async actions cannot start: the interpreter is exiting")
            loop = asyncio.new_event_loop()
            started = threading.Event()
            thread = threading.Thread(
                target=_serve, args=(loop, started), name="kestrun-async-actions", daemon=True
            )
            thread.start()
            if not started.wait(_START_TIMEOUT):
                raise RuntimeError("the event loop thread of async actions did not start")
            _thread, _loop = thread, loop
        return _loop


def _take_handed_over():
    """On the loop thread: makes a task of everything handed over since the last call."""
    global _take_asked
    _take_asked = False  # before taking: what is appended from now on asks again
    loop = _loop
    while _handed_over:
        _handed_over.popleft()._start(loop)


def _close(awaitable):
    close = getattr(awaitable, "close", None)
    if close is not None:
        close()


class AwaitedAction:
    """One awaitable a RUNNING action node waits for, run as a task of the loop.

    Made on the tree's thread during a tick; ``finished`` turns true on the loop
    thread when the awaitable has ended, just before ``wake()`` is called.
    """

    __slots__ = ("_awaitable", "_wake", "_loop", "_context", "_task", "_cancelled", "_halting", "_result",
                 "_error", "_worker", "finished")

    def __init__(self, awaitable, wake):
        global _take_asked
        loop = event_loop()
        worker = threading.get_ident()
        if worker == _loop_ident:
            # The loop would wait for its own thread, which is ticking this tree.
            _close(awaitable)
            raise RuntimeError(
                "an async action cannot run in a tree ticked on the event loop thread of async actions"
            )
        self._awaitable = awaitable
        self._wake = wake
        self._loop = loop
        self._context = contextvars.copy_context()  # the tick's, for the task
        self._task = None
        self._cancelled = False
        self._halting = False
        self._result = None
        self._error = None
        self._worker = worker
        self.finished = False
        awaiting[worker] = awaiting.get(worker, 0) + 1
        _handed_over.append(self)
        if not _take_asked:
            _take_asked = True
            try:
                loop.call_soon_threadsafe(_take_handed_over)
            except RuntimeError:  # the loop is closed (the interpreter is exiting)
                _take_asked = False
                _handed_over.remove(self)
                self._awaitable = None
                self._count_out()
                _close(awaitable)
                raise

    # ---- on the loop thread

    def _start(self, loop):
        if self._cancelled:  # halted before the loop got to it
            _close(self._awaitable)
            self._awaitable = None
            self._end()
            return
        self._task = loop.create_task(self._run(), context=self._context)
        self._context = None

    async def _run(self):
        task_worker.set(self._worker)
        try:
            self._result = await self._awaitable
        except asyncio.CancelledError as cancelled:
            if not self._cancelled:  # cancelled by someone else: the tick hears of it
                self._error = cancelled
        except BaseException as error:  # handed to the tree, which raises it in its tick
            self._error = error
        finally:
            self._awaitable = None
            self._end()

    def _count_out(self):
        left = awaiting.get(self._worker, 0) - 1
        if left > 0:
            awaiting[self._worker] = left
        else:
            awaiting.pop(self._worker, None)

    def _end(self):
        self._count_out()
        self.finished = True
        if self._halting:
            with _halts:
                _halts.notify_all()
        self._wake()

    def _cancel_task(self):
        if self._task is not None:
            self._task.cancel()

    # ---- on the tree's thread

    def outcome(self):
        """What the awaitable returned, once finished; raises what it raised."""
        error, self._error = self._error, None
        if error is not None:
            raise error
        return self._result

    def cancel(self, timeout=HALT_TIMEOUT):
        """Cancels the task and waits (the GIL let go) for it to end, at most `timeout` s.

        True when it has ended, so that it no longer uses the node's TreeNode.
        """
        if self.finished:
            return True
        self._cancelled = True
        self._halting = True
        if _exiting:
            timeout = 0  # the loop is winding down (or gone): nothing to wait for
        if threading.get_ident() == _loop_ident:
            self._cancel_task()
            return False  # it ends once this callback returns to the loop
        try:
            self._loop.call_soon_threadsafe(self._cancel_task)
        except RuntimeError:  # the loop is closed: nothing runs the task any more
            return True
        if timeout <= 0:
            return self.finished
        with _halts:
            return _halts.wait_for(lambda: self.finished, timeout)


async def _cancel_everything():
    tasks = [task for task in asyncio.all_tasks() if task is not asyncio.current_task()]
    for task in tasks:
        task.cancel()
    if tasks:
        await asyncio.wait(tasks, timeout=_STOP_TIMEOUT)


@atexit.register
def _stop():
    """Cancels what still runs and stops the loop thread, each step bounded."""
    global _exiting, _loop, _thread
    with _lock:
        _exiting = True
        loop, thread = _loop, _thread
    if loop is None or loop.is_closed():
        return
    try:
        asyncio.run_coroutine_threadsafe(_cancel_everything(), loop).result(_STOP_TIMEOUT + 1)
    except Exception:  # a task that will not end must not keep the interpreter from exiting
        pass
    loop.call_soon_threadsafe(loop.stop)
    thread.join(_STOP_TIMEOUT)
    if not thread.is_alive():
        loop.close()
        _tell_watchers(0)


def _forget_after_fork():
    # The child has no loop thread: the next async action starts one of its own.
    global _lock, _loop, _loop_ident, _thread, _halts, _take_asked
    _lock = threading.Lock()
    _halts = threading.Condition(threading.Lock())
    _loop = _loop_ident = _thread = None
    _handed_over.clear()
    _take_asked = False
    awaiting.clear()
    _tell_watchers(0)


os.register_at_fork(after_in_child=_forget_after_fork)
