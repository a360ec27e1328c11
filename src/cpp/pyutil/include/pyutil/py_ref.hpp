// Owning handle for a Python reference: the one way this module holds objects.
#pragma once
#include <Python.h>

#include <cxxabi.h>
#include <unistd.h>

#include <utility>

#include "pyutil/finalizing.hpp"

namespace kestrun::pyutil {

// Whether this thread holds the GIL. A thread that wants the GIL back after the
// interpreter began finalizing is ended on the spot (pthread_exit, inside any Python
// call that lets the GIL go: Thread.join, a sink's write, ...), and the unwind of its
// stack runs our destructors without the GIL.
inline bool gil_held_here() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return PyThreadState_GetUnchecked() != nullptr;  // this thread's own state (thread-local)
#elif PY_VERSION_HEX >= 0x030C0000
    return _PyThreadState_UncheckedGet() != nullptr;
#else
    return PyGILState_Check() != 0;  // 3.11 keeps one current state for the whole runtime
#endif
}

// Whether this thread may release references now: always until finalization begins
// (the cheap test, an atomic read, taken first), after that only with the GIL held.
inline bool may_release_here() noexcept { return !interpreter_finalizing() || gil_held_here(); }

class Ref {
public:
    Ref() noexcept = default;
    Ref(const Ref& other) noexcept : obj_(other.obj_) { Py_XINCREF(obj_); }
    Ref(Ref&& other) noexcept : obj_(std::exchange(other.obj_, nullptr)) {}
    // Without the GIL (only while a thread is being ended, see gil_held_here) the
    // reference is left as it is: the object is not ours to touch then, and the
    // process is on its way out.
    ~Ref() {
        if (obj_ && may_release_here()) Py_DECREF(obj_);
    }

    Ref& operator=(Ref other) noexcept {
        std::swap(obj_, other.obj_);
        return *this;
    }

    // Takes over a new reference (the result of most C API calls); null stays null.
    static Ref steal(PyObject* obj) noexcept { return Ref(obj); }
    // Adds a reference of our own to a borrowed one.
    static Ref borrow(PyObject* obj) noexcept {
        Py_XINCREF(obj);
        return Ref(obj);
    }

    PyObject* get() const noexcept { return obj_; }
    // Hands the reference to a caller that steals it (a return value, PyList_SetItem, ...).
    PyObject* release() noexcept { return std::exchange(obj_, nullptr); }
    explicit operator bool() const noexcept { return obj_ != nullptr; }
    void reset() noexcept {
        if (obj_ && may_release_here()) Py_CLEAR(obj_);
        obj_ = nullptr;
    }

private:
    explicit Ref(PyObject* obj) noexcept : obj_(obj) {}
    PyObject* obj_ = nullptr;
};

// Sets the error being raised aside for a scope, so that clean-up calling into Python
// neither sees nor loses it; raised again when the scope ends (errors of the clean-up
// itself are dropped).
class SavedError {
public:
    SavedError() noexcept { PyErr_Fetch(&type_, &value_, &traceback_); }
    ~SavedError() {
        if (!may_release_here()) return;  // a thread being ended (see gil_held_here)
        PyErr_Clear();
        PyErr_Restore(type_, value_, traceback_);
    }
    bool any() const noexcept { return type_ != nullptr; }
    SavedError(const SavedError&) = delete;
    SavedError& operator=(const SavedError&) = delete;

private:
    PyObject* type_ = nullptr;
    PyObject* value_ = nullptr;
    PyObject* traceback_ = nullptr;
};

// An error taken out of the thread state (normalized) to be looked at, then dropped or
// raised again.
struct CaughtError {
    Ref type, value, traceback;

    static CaughtError take() {
        PyObject *t, *v, *tb;
        PyErr_Fetch(&t, &v, &tb);
        PyErr_NormalizeException(&t, &v, &tb);
        return {Ref::steal(t), Ref::steal(v), Ref::steal(tb)};
    }
    PyObject* value_or_none() const noexcept { return value ? value.get() : Py_None; }
    void raise_again() { PyErr_Restore(type.release(), value.release(), traceback.release()); }
};

// What a weak reference points to (a new reference), None once it is gone; empty with an
// error set.
inline Ref weak_target(PyObject* weak_ref) {
#if PY_VERSION_HEX >= 0x030D0000
    PyObject* target = nullptr;
    if (PyWeakref_GetRef(weak_ref, &target) < 0) return {};
    return target ? Ref::steal(target) : Ref::borrow(Py_None);
#else
    return Ref::borrow(PyWeakref_GetObject(weak_ref));
#endif
}

// What a weak reference points to (None once that is gone; `weak_ref` null: None too),
// for a look that runs no Python code: borrowed where the interpreter lends it, a
// reference of ours where it only gives those.
class BorrowedWeakTarget {
public:
    explicit BorrowedWeakTarget(PyObject* weak_ref) {
        if (!weak_ref) {
            target_ = Py_None;
            return;
        }
#if PY_VERSION_HEX >= 0x030D0000
        held_ = weak_target(weak_ref);
        target_ = held_.get();
#else
        target_ = PyWeakref_GetObject(weak_ref);
#endif
    }
    // False with an error set when the reference could not be read.
    bool ok() const noexcept { return target_ != nullptr; }
    PyObject* get() const noexcept { return target_; }

private:
    PyObject* target_ = nullptr;
#if PY_VERSION_HEX >= 0x030D0000
    Ref held_;
#endif
};

// Lets the GIL go for a blocking section and takes it back however the section ends.
class GilReleased {
public:
    GilReleased() noexcept : state_(PyEval_SaveThread()) {}
    ~GilReleased() {
        // Once the interpreter is finalizing, taking the GIL back ends the thread
        // (pthread_exit), which can't unwind through this destructor: park instead.
        // Finalizing can begin between the test and the call, so the thread's exit is
        // caught as well; a thread parked there holds nothing and ends with the process.
        while (interpreter_finalizing()) pause();
        try {
            PyEval_RestoreThread(state_);
        } catch (abi::__forced_unwind&) {
            for (;;) pause();
        }
    }
    GilReleased(const GilReleased&) = delete;
    GilReleased& operator=(const GilReleased&) = delete;

private:
    PyThreadState* state_;
};

}  // namespace kestrun::pyutil
