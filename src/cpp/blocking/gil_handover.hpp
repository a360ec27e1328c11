// Handing the GIL from one thread to another without releasing it.
//
// CPython's GIL is a flag guarded by a mutex and a condition; which OS thread "holds"
// it is only which thread state is current. A thread that is about to sleep can stop
// being current (PyThreadState_Swap(NULL), the GIL stays taken) and let a thread that
// is spinning, and so certain to continue at once, make its own state current. The
// GIL is never free in between, so a thread waiting for it in take_gil is passed by:
// it would only ask the holder to drop it after a switch interval (5 ms), and a thread
// of ours that takes the GIL afterwards clears that request. So a hand-over looks
// first whether anyone waits (gil_watch.c) and hands over only for a short turn then
// (condition_wait.cpp); a request to drop the GIL always sends it the ordinary way.
//
// This relies on 3.11's thread-state rules (the current state is one global,
// PyThreadState_Swap sets it); other versions let the GIL go and take it back.
#pragma once
#include <Python.h>

namespace kestrun::blocking {

#if PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030C0000 && !defined(Py_GIL_DISABLED)
constexpr bool kCanHandGil = true;
#else
constexpr bool kCanHandGil = false;
#endif

#if PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030C0000
extern "C" {
int kestrun_gil_waiters(void);
int kestrun_gil_drop_requested(void);
int kestrun_gil_locked(void);
unsigned long kestrun_gil_switches(void);
}
#endif

// Whether a thread other than the holder waits to take the GIL (it sleeps in the
// interpreter's take_gil), and whether one waited a switch interval and asked the
// holder to drop it: a GIL handed on would pass it by, so it goes the ordinary way.
inline bool gil_waited_for() noexcept {
#if PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030C0000
    return kestrun_gil_waiters() > 0 || kestrun_gil_drop_requested();
#else
    return false;
#endif
}
// How many threads wait in the interpreter's take_gil.
inline int gil_waiters() noexcept {
#if PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030C0000
    return kestrun_gil_waiters();
#else
    return 0;
#endif
}
inline bool gil_drop_requested() noexcept {
#if PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030C0000
    return kestrun_gil_drop_requested();
#else
    return false;
#endif
}
// How many times the GIL has gone to another thread (read loosely).
inline unsigned long gil_switches() noexcept {
#if PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030C0000
    return kestrun_gil_switches();
#else
    return 0;
#endif
}
// Whether some thread holds the GIL now.
inline bool gil_locked() noexcept {
#if PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030C0000
    return kestrun_gil_locked();
#else
    return false;
#endif
}

// Stops running Python on this thread, keeping the GIL taken for whoever gets it next.
inline PyThreadState* detach_keeping_gil() noexcept { return PyThreadState_Swap(nullptr); }

// Runs Python on this thread again, with a GIL another thread handed over (or kept).
inline void attach_handed_gil(PyThreadState* ts) noexcept { PyThreadState_Swap(ts); }

}  // namespace kestrun::blocking
