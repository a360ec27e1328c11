#include "blocking/condition.hpp"

#include <cmath>
#include <new>

namespace kestrun {
namespace {

unsigned long current_thread() noexcept { return PyThread_get_thread_ident(); }

// Everyone who takes it holds the GIL as well, so today it never has to wait; it keeps
// the list's guard explicit rather than leaning on the GIL.
class WaitersLock {
public:
    explicit WaitersLock(ConditionState& st) : m_(st.waiters_mutex) {
        if (!m_.try_lock()) m_.lock();
    }
    ~WaitersLock() { m_.unlock(); }
    WaitersLock(const WaitersLock&) = delete;
    WaitersLock& operator=(const WaitersLock&) = delete;

private:
    FutexMutex& m_;
};

void append_waiter(ConditionState& st, WaitNode* node) noexcept {
    WaitersLock guard(st);
    node->next = nullptr;
    if (st.tail) st.tail->next = node;
    else st.head = node;
    st.tail = node;
}

// Takes the node off the list unless a notify already did; true when it was still there.
bool unlink_waiter(ConditionState& st, WaitNode* node) noexcept {
    WaitersLock guard(st);
    WaitNode* prev = nullptr;
    for (WaitNode* cur = st.head; cur; prev = cur, cur = cur->next) {
        if (cur != node) continue;
        if (prev) prev->next = cur->next;
        else st.head = cur->next;
        if (st.tail == cur) st.tail = prev;
        return true;
    }
    return false;
}

// How often an interruptible wait looks for signals. A signal that lands while we spin,
// or just before we sleep, does not interrupt the sleep; looking again now and then is
// what makes Ctrl-C reliable.
constexpr std::chrono::milliseconds kSignalCheckInterval{50};

// Blocks (GIL released) until the node is signalled, the deadline passes or, when
// interruptible, a signal may be waiting for its Python handler.
WaitResult sleep_on(WaitNode& node, const Clock::time_point* deadline, bool interruptible) noexcept {
    auto signalled = [&] { return node.signalled.load(std::memory_order_seq_cst) != 0; };
    if (!deadline || *deadline > Clock::now()) {
        if (spin_until(signalled)) return WaitResult::notified;
    }
    node.sleeping.store(1, std::memory_order_seq_cst);
    const Clock::time_point look_again = Clock::now() + kSignalCheckInterval;
    const bool slice = interruptible && (!deadline || look_again < *deadline);
    const Clock::time_point* until = slice ? &look_again : deadline;
    while (!signalled()) {
        const FutexWake woke = futex_wait(node.signalled, 0, until);
        if (signalled()) break;
        if (woke == FutexWake::timed_out) return slice ? WaitResult::interrupted : WaitResult::timed_out;
        if (woke == FutexWake::interrupted && interruptible) return WaitResult::interrupted;
    }
    return WaitResult::notified;
}

bool deadline_from(double timeout_s, Clock::time_point& out) {
    if (timeout_s < 0 || !std::isfinite(timeout_s)) return false;
    const double capped = std::min(timeout_s, 1e9);
    out = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(capped));
    return true;
}

// Acquire with Python's lock semantics: blocking or not, with an optional timeout.
bool acquire_timed(ConditionState& st, bool blocking, double timeout_s) {
    const unsigned long me = current_thread();
    if (st.owner.load(std::memory_order_relaxed) == me) {
        ++st.depth;
        return true;
    }
    bool got = st.mutex.try_lock();
    if (!got && blocking) {
        Clock::time_point deadline;
        const bool limited = deadline_from(timeout_s, deadline);
        GilReleased unlocked;
        got = st.mutex.lock_until(limited ? &deadline : nullptr);
    }
    if (got) {
        st.owner.store(me, std::memory_order_relaxed);
        st.depth = 1;
    }
    return got;
}

// Takes the deferred wakes out while the lock is still ours; wake them after unlocking.
struct DeferredWakes {
    std::atomic<uint32_t>* words[ConditionState::kMaxDeferredWakes];
    int count = 0;

    explicit DeferredWakes(ConditionState& st) noexcept : count(st.deferred) {
        for (int i = 0; i < count; ++i) words[i] = st.deferred_wakes[i];
        st.deferred = 0;
    }
    // A waiter that woke by itself meanwhile may be gone: a futex wake of its word is
    // then a harmless no-op (or a spurious wake, which every waiter here tolerates).
    void wake() noexcept {
        for (int i = 0; i < count; ++i) futex_wake_one(*words[i]);
    }
};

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
    Ref result = Ref::steal(PyObject_CallNoArgs(predicate));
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
        result = Ref::steal(PyObject_CallNoArgs(predicate));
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
    Py_ssize_t waiters = 0;
    {
        WaitersLock guard(st);
        for (WaitNode* n = st.head; n; n = n->next) ++waiters;
    }
    Ref name = Ref::steal(PyType_GetName(Py_TYPE(self)));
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

bool owns(const ConditionState& st) noexcept { return st.owner.load(std::memory_order_relaxed) == current_thread(); }

void acquire(ConditionState& st) { acquire_timed(st, true, -1); }

void release(ConditionState& st) noexcept {
    if (--st.depth > 0) return;
    st.owner.store(0, std::memory_order_relaxed);
    DeferredWakes pending(st);
    st.mutex.unlock();
    pending.wake();
}

WaitResult wait(ConditionState& st, double timeout_s, OnSignal on_signal) {
    WaitNode node;
    append_waiter(st, &node);
    const long depth = st.depth;
    const unsigned long me = st.owner.load(std::memory_order_relaxed);
    st.depth = 0;
    st.owner.store(0, std::memory_order_relaxed);
    Clock::time_point deadline;
    const bool limited = deadline_from(timeout_s, deadline);
    // Only the main thread runs signal handlers; elsewhere a signal can't end the wait.
    const bool interruptible = on_signal != OnSignal::ignore && handles_signals();
    WaitResult woke;
    bool lock_given_up = false;
    DeferredWakes pending(st);
    for (;;) {
        {
            // The GIL goes first: nothing here waits while holding it.
            GilReleased unlocked;
            if (!lock_given_up) {
                st.mutex.unlock();
                lock_given_up = true;
                pending.wake();
            }
            woke = sleep_on(node, limited ? &deadline : nullptr, interruptible);
            if (woke != WaitResult::interrupted) st.mutex.lock();
        }
        if (woke != WaitResult::interrupted) break;
        // Run the Python handlers of signals that came in; go back to sleep unless one raised.
        if (PyErr_CheckSignals() < 0) {
            if (on_signal == OnSignal::leave && depth == 1) {
                unlink_waiter(st, &node);  // a notify that picked us meanwhile has already signalled
                return WaitResult::interrupted_unlocked;
            }
            GilReleased unlocked;
            st.mutex.lock();
            break;
        }
    }
    st.owner.store(me, std::memory_order_relaxed);
    st.depth = depth;
    // A notify may have picked this node meanwhile: then it counts as notified.
    if (woke != WaitResult::notified && !unlink_waiter(st, &node) && woke == WaitResult::timed_out)
        woke = WaitResult::notified;
    return woke;
}

void notify(ConditionState& st, Py_ssize_t n) noexcept {
    WaitersLock guard(st);
    while (n-- > 0 && st.head) {
        WaitNode* node = st.head;
        st.head = node->next;
        if (!st.head) st.tail = nullptr;
        // The waiter can't leave wait() before it has taken the waiters' lock we hold,
        // so the node is still alive for both stores.
        node->signalled.store(1, std::memory_order_seq_cst);
        if (!node->sleeping.load(std::memory_order_seq_cst)) continue;  // it is spinning: it sees the store
        if (st.deferred < ConditionState::kMaxDeferredWakes) st.deferred_wakes[st.deferred++] = &node->signalled;
        else futex_wake_one(node->signalled);
    }
}

#if PY_VERSION_HEX >= 0x030D0000
namespace {

// Where a thread keeps what it learnt: its own state dict, which the C API offers
// extensions for facts about one thread.
constexpr const char* kSignalThreadKey = "kestrun.blocking.handles_signals";

bool ask_threading() {
    SavedError outer;
    Ref threading = Ref::steal(PyImport_ImportModule("threading"));
    Ref main = threading ? Ref::steal(PyObject_CallMethod(threading.get(), "main_thread", nullptr)) : Ref();
    Ref ident = main ? Ref::steal(PyObject_GetAttrString(main.get(), "ident")) : Ref();
    const bool is_main =
        ident && PyLong_Check(ident.get()) && PyLong_AsUnsignedLong(ident.get()) == PyThread_get_thread_ident();
    PyErr_Clear();
    return is_main;
}

}  // namespace
#endif

bool handles_signals() {
#if PY_VERSION_HEX < 0x030D0000
    return _PyOS_IsMainThread();
#else
    // No public call says so any more: threading does, asked once per thread.
    PyObject* known = nullptr;
    PyObject* dict = PyThreadState_GetDict();
    if (dict) known = PyDict_GetItemString(dict, kSignalThreadKey);
    if (known) return known == Py_True;
    const bool is_main = ask_threading();
    if (dict && PyDict_SetItemString(dict, kSignalThreadKey, is_main ? Py_True : Py_False) < 0) PyErr_Clear();
    return is_main;
#endif
}

// Tries with the GIL held, and lets it go only to block.
void lock_letting_gil_go(FutexMutex& mutex) {
    if (mutex.try_lock()) return;
    GilReleased unlocked;
    mutex.lock();
}

// Takes `mutex` in slices, running signal handlers between them; false when one raised.
bool lock_interruptibly(FutexMutex& mutex) {
    if (mutex.try_lock()) return true;
    if (!handles_signals()) {
        lock_letting_gil_go(mutex);
        return true;
    }
    for (;;) {
        bool got;
        {
            GilReleased unlocked;
            const Clock::time_point look_again = Clock::now() + kSignalCheckInterval;
            got = mutex.lock_until(&look_again);
        }
        if (got) return true;
        if (PyErr_CheckSignals() < 0) return false;
    }
}

// ---- after fork(), in the child ---------------------------------------------------

void reset_after_fork(ConditionState& st) noexcept {
    st.mutex.reset_after_fork();
    st.waiters_mutex.reset_after_fork();
    st.owner.store(0, std::memory_order_relaxed);
    st.depth = 0;
    st.head = st.tail = nullptr;
    st.deferred = 0;
}

void forget_signal_thread() {
#if PY_VERSION_HEX >= 0x030D0000
    if (PyObject* dict = PyThreadState_GetDict()) {
        if (PyDict_DelItemString(dict, kSignalThreadKey) < 0) PyErr_Clear();
    }
#endif
}

bool acquire_interruptibly(ConditionState& st) {
    const unsigned long me = current_thread();
    if (st.owner.load(std::memory_order_relaxed) == me) {
        ++st.depth;
        return true;
    }
    if (!lock_interruptibly(st.mutex)) return false;
    st.owner.store(me, std::memory_order_relaxed);
    st.depth = 1;
    return true;
}

}  // namespace kestrun
