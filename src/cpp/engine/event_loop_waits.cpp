#include "event_loop_waits.hpp"

#include "engine_ops.hpp"
#include "messages.hpp"

namespace kestrun::engine {
namespace {

constexpr const char* kAsyncActions = "kestrun.nodes._async_actions";

// watch_loop_thread's watcher: (thread id, the module's map of awaiting workers).
PyObject* loop_thread_seen(PyObject* runtime, PyObject* args) {
    unsigned long ident = 0;
    PyObject* awaiting = nullptr;
    if (!PyArg_ParseTuple(args, "kO!", &ident, &PyDict_Type, &awaiting)) return nullptr;
    RuntimeData& rt = runtime_data(runtime);
    rt.event_loop_thread = ident;
    rt.event_loop_awaiting = pyutil::Ref::borrow(awaiting);
    Py_RETURN_NONE;
}

PyMethodDef loop_thread_seen_def = {"_event_loop_thread_seen", loop_thread_seen, METH_VARARGS, nullptr};

// Whether the tree's worker has an awaitable running on the loop; -1 with an error set.
int worker_awaits(RuntimeData& rt, const TreeState& st) {
    const unsigned long worker = st.worker_ident.load();
    if (worker == 0 || !rt.event_loop_awaiting) return 0;
    pyutil::Ref key = pyutil::Ref::steal(PyLong_FromUnsignedLong(worker));
    return key ? PyDict_Contains(rt.event_loop_awaiting.get(), key.get()) : -1;
}

}  // namespace

bool watch_event_loop(RuntimeData& rt) {
    pyutil::Ref module = pyutil::Ref::steal(PyImport_ImportModule(kAsyncActions));
    pyutil::Ref watcher =
        module ? pyutil::Ref::steal(PyCFunction_New(&loop_thread_seen_def, rt.owner)) : pyutil::Ref();
    if (!watcher) return false;
    pyutil::Ref name = pyutil::Ref::steal(PyUnicode_FromString("watch_loop_thread"));
    return name && pyutil::Ref::steal(PyObject_CallMethodOneArg(module.get(), name.get(), watcher.get()));
}

int waits_on_event_loop(RuntimeData& rt, TreeState& target, PyObject* command_type) {
    PyObject* known = known_command(rt.names, command_type);
    if (known == rt.names.cmd_tick_until_success.get() || known == rt.names.cmd_tick_until_failure.get()) return 1;
    // Each link is a worker blocked on the next tree; the GIL, held here, keeps them still.
    size_t links = 0;
    for (TreeState* st = &target; st && links <= rt.workers.size(); st = st->waiting_on, ++links) {
        const int awaits = worker_awaits(rt, *st);
        if (awaits != 0) return awaits;
    }
    return 0;
}

PyObject* refuse_on_event_loop(RuntimeData& rt, PyObject* tree_id, PyObject* command_type) {
    pyutil::Ref why = compose(Msg::event_loop_waits, {tree_id});
    return why ? fail(rt, PyExc_RuntimeError, Msg::command_failed, {tree_id, command_type, why.get()}) : nullptr;
}

}  // namespace kestrun::engine
