#include "blocking/condition.hpp"

#include "condition_internal.hpp"

#include <cmath>
#include <new>

namespace kestrun::blocking {
namespace {

// ---- Python-facing methods -------------------------------------------------------

ConditionState& state_of(PyObject* self) { return *reinterpret_cast<ConditionObject*>(self)->state; }

bool parse_timeout(PyObject* arg, double& out) {
    if (arg == nullptr || arg == Py_None) {
        out = -1;
        return true;
    }
    out = PyFloat_AsDouble(arg);
    if (out == -1 && PyErr_Occurred()) return false;
    if (std::isnan(out)) {
        PyErr_SetString(PyExc_ValueError, "timeout must be a number");
        return false;
    }
    if (out < 0) out = 0;
    return true;
}

PyObject* py_acquire(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* kwlist[] = {"blocking", "timeout", nullptr};
    int blocking = 1;
    double timeout = -1;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|pd:acquire", const_cast<char**>(kwlist), &blocking, &timeout))
        return nullptr;
    if (std::isnan(timeout)) {
        PyErr_SetString(PyExc_ValueError, "Invalid value NaN (not a number)");
        return nullptr;
    }
    if (!blocking && timeout != -1) {
        PyErr_SetString(PyExc_ValueError, "can't specify a timeout for a non-blocking call");
        return nullptr;
    }
    if (timeout < 0 && timeout != -1) {
        PyErr_SetString(PyExc_ValueError, "timeout value must be a non-negative number");
        return nullptr;
    }
    return PyBool_FromLong(acquire_timed(state_of(self), blocking != 0, timeout));
}

PyObject* py_enter(PyObject* self, PyObject*) {
    acquire(state_of(self));
    Py_RETURN_TRUE;
}

PyObject* py_release(PyObject* self, PyObject*) {
    ConditionState& st = state_of(self);
    if (!owns(st)) {
        PyErr_SetString(PyExc_RuntimeError, "cannot release un-acquired lock");
        return nullptr;
    }
    release(st);
    Py_RETURN_NONE;
}

PyObject* py_exit(PyObject* self, PyObject*) { return py_release(self, nullptr); }

PyObject* py_wait(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* kwlist[] = {"timeout", nullptr};
    PyObject* timeout_arg = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O:wait", const_cast<char**>(kwlist), &timeout_arg)) return nullptr;
    double timeout;
    if (!parse_timeout(timeout_arg, timeout)) return nullptr;
    ConditionState& st = state_of(self);
    if (!owns(st)) {
        PyErr_SetString(PyExc_RuntimeError, "cannot wait on un-acquired lock");
        return nullptr;
    }
    const WaitResult woke = wait(st, timeout, OnSignal::relock);
    if (woke == WaitResult::interrupted) return nullptr;
    return PyBool_FromLong(woke == WaitResult::notified);
}

PyObject* py_wait_for(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* kwlist[] = {"predicate", "timeout", nullptr};
    PyObject* predicate = nullptr;
    PyObject* timeout_arg = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O:wait_for", const_cast<char**>(kwlist), &predicate,
                                     &timeout_arg))
        return nullptr;
    double timeout;
    if (!parse_timeout(timeout_arg, timeout)) return nullptr;
    ConditionState& st = state_of(self);
    Clock::time_point deadline;
    const bool limited = deadline_from(timeout, deadline);
    pyutil::Ref result = pyutil::Ref::steal(PyObject_CallNoArgs(predicate));
    for (;;) {
        if (!result) return nullptr;
        const int truth = PyObject_IsTrue(result.get());
        if (truth < 0) return nullptr;
        if (truth) break;
        double left = -1;
        if (limited) {
            left = std::chrono::duration<double>(deadline - Clock::now()).count();
            if (left <= 0) break;
        }
        if (!owns(st)) {
            PyErr_SetString(PyExc_RuntimeError, "cannot wait on un-acquired lock");
            return nullptr;
        }
        if (wait(st, left, OnSignal::relock) == WaitResult::interrupted) return nullptr;
        result = pyutil::Ref::steal(PyObject_CallNoArgs(predicate));
    }
    return result.release();
}

PyObject* notify_checked(PyObject* self, Py_ssize_t n) {
    ConditionState& st = state_of(self);
    if (!owns(st)) {
        PyErr_SetString(PyExc_RuntimeError, "cannot notify on un-acquired lock");
        return nullptr;
    }
    notify(st, n);
    Py_RETURN_NONE;
}

PyObject* py_notify(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* kwlist[] = {"n", nullptr};
    Py_ssize_t n = 1;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|n:notify", const_cast<char**>(kwlist), &n)) return nullptr;
    return notify_checked(self, n);
}

PyObject* py_notify_all(PyObject* self, PyObject*) { return notify_checked(self, PY_SSIZE_T_MAX); }

PyObject* py_is_owned(PyObject* self, PyObject*) { return PyBool_FromLong(owns(state_of(self))); }

PyObject* py_repr(PyObject* self) {
    ConditionState& st = state_of(self);
    const Py_ssize_t waiters = count_waiters(st);
    pyutil::Ref name = pyutil::Ref::steal(PyType_GetName(Py_TYPE(self)));
    if (!name) return nullptr;
    return PyUnicode_FromFormat("<%U %s, %zd waiting>", name.get(),
                                st.owner.load(std::memory_order_relaxed) ? "locked" : "unlocked", waiters);
}

int py_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    ConditionState* st = reinterpret_cast<ConditionObject*>(self)->state;
    return st ? st->traverse(visit, arg) : 0;
}

int py_clear(PyObject* self) {
    if (ConditionState* st = reinterpret_cast<ConditionObject*>(self)->state) st->clear();
    return 0;
}

void py_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    delete reinterpret_cast<ConditionObject*>(self)->state;
    type->tp_free(self);
    Py_DECREF(type);
}

PyMethodDef methods[] = {
    {"acquire", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(py_acquire)), METH_VARARGS | METH_KEYWORDS,
     "Acquire the underlying lock (reentrant), as threading.Condition does."},
    {"release", py_release, METH_NOARGS, "Release the underlying lock."},
    {"__enter__", py_enter, METH_NOARGS, nullptr},
    {"__exit__", py_exit, METH_VARARGS, nullptr},
    {"wait", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(py_wait)), METH_VARARGS | METH_KEYWORDS,
     "Wait until notified or until the timeout passes; the lock must be held."},
    {"wait_for", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(py_wait_for)), METH_VARARGS | METH_KEYWORDS,
     "Wait until predicate() is true or the timeout passes."},
    {"notify", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(py_notify)), METH_VARARGS | METH_KEYWORDS,
     "Wake up to n threads waiting on this condition."},
    {"notify_all", py_notify_all, METH_NOARGS, "Wake every thread waiting on this condition."},
    {"notifyAll", py_notify_all, METH_NOARGS, "Deprecated alias of notify_all."},
    {"_is_owned", py_is_owned, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(py_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(py_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(py_clear)},
    {Py_tp_repr, reinterpret_cast<void*>(py_repr)},
    {Py_tp_methods, methods},
    {Py_tp_doc, const_cast<char*>("A lock and its condition, with threading.Condition's interface.")},
    {0, nullptr},
};

constexpr PyType_Spec kSpec = {
    nullptr,  // named by whoever makes the type
    sizeof(ConditionObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    slots,
};

}  // namespace

PyObject* make_condition_type(const char* qualified_name) {
    PyType_Spec spec = kSpec;
    spec.name = qualified_name;
    return PyType_FromSpec(&spec);
}

bool is_condition(PyObject* obj, PyObject* condition_type) {
    return Py_TYPE(obj) == reinterpret_cast<PyTypeObject*>(condition_type);
}

PyObject* new_condition(PyObject* condition_type, std::unique_ptr<ConditionState> state) {
    auto* type = reinterpret_cast<PyTypeObject*>(condition_type);
    PyObject* obj = type->tp_alloc(type, 0);  // tracked by the collector from here on
    if (!obj) return nullptr;
    reinterpret_cast<ConditionObject*>(obj)->state = state.release();
    return obj;
}

ConditionState& condition_state(PyObject* condition) { return state_of(condition); }

}  // namespace kestrun::blocking
