// The runtime object: its type (traversal, clearing, deallocation), the log shims its
// operations log through, and new_runtime, which makes it with every helper type of the
// module. It stands above what it assembles (the worker's entry type, the fast paths,
// the tree states' fork watch).
#include "engine/runtime_object.hpp"

#include <new>

#include "blocking/condition.hpp"
#include "event_loop_waits.hpp"
#include "fast_paths.hpp"
#include "pyutil/native_function.hpp"
#include "tree_state.hpp"
#include "tree_worker.hpp"

namespace kestrun::engine {

namespace {

int runtime_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    if (RuntimeData* d = reinterpret_cast<RuntimeObject*>(self)->data) {
        Py_VISIT(d->globals.get());
        Py_VISIT(d->function_type.get());
        Py_VISIT(d->condition_type.get());
        Py_VISIT(d->worker_entry_type.get());
        Py_VISIT(d->log_info.get());
        Py_VISIT(d->log_error.get());
        Py_VISIT(d->log_info_by_operation.get());
        Py_VISIT(d->log_error_by_operation.get());
        if (const int visited = traverse_fast_paths(d->fast.get(), visit, arg)) return visited;
    }
    return 0;
}

int runtime_clear(PyObject* self) {
    if (RuntimeData* d = reinterpret_cast<RuntimeObject*>(self)->data) {
        d->globals.reset();
        d->function_type.reset();
        d->condition_type.reset();
        d->worker_entry_type.reset();
        d->log_info.reset();
        d->log_error.reset();
        d->log_info_by_operation.reset();
        d->log_error_by_operation.reset();
        clear_fast_paths(d->fast.get());
    }
    return 0;
}

void runtime_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    delete reinterpret_cast<RuntimeObject*>(self)->data;
    type->tp_free(self);
    Py_DECREF(type);
}

PyType_Slot runtime_slots[] = {
    {Py_tp_traverse, reinterpret_cast<void*>(runtime_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(runtime_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(runtime_dealloc)},
    {0, nullptr},
};

PyType_Spec runtime_spec = {
    "kestrun.engine.thread_engine.Runtime",
    sizeof(RuntimeObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    runtime_slots,
};

// The functions our log lines go through. `logger` is looked up in the module's
// namespace at every line, as a line of Python code in the module would. Each call
// stands on the line of its def, which each operation's copy moves to line 0: the
// operations have no Python source to point at.
const char* const kLogShims =
    "def info(message): logger.info(message)\n"
    "def error(message): logger.error(message)\n";

bool make_log_shims(RuntimeData& rt) {
    pyutil::Ref code = pyutil::Ref::steal(Py_CompileString(kLogShims, "<kestrun.engine.thread_engine>", Py_file_input));
    pyutil::Ref made = code ? pyutil::Ref::steal(PyDict_New()) : pyutil::Ref();
    if (!made || !pyutil::Ref::steal(PyEval_EvalCode(code.get(), rt.globals.get(), made.get()))) return false;
    rt.log_info = pyutil::Ref::borrow(PyDict_GetItemString(made.get(), "info"));
    rt.log_error = pyutil::Ref::borrow(PyDict_GetItemString(made.get(), "error"));
    rt.log_info_by_operation = pyutil::Ref::steal(PyDict_New());
    rt.log_error_by_operation = pyutil::Ref::steal(PyDict_New());
    return rt.log_info && rt.log_error && rt.log_info_by_operation && rt.log_error_by_operation;
}

}  // namespace

PyObject* new_runtime(PyObject* globals) {
    pyutil::Ref type = pyutil::Ref::steal(PyType_FromSpec(&runtime_spec));
    if (!type) return nullptr;
    auto* tp = reinterpret_cast<PyTypeObject*>(type.get());
    pyutil::Ref obj = pyutil::Ref::steal(tp->tp_alloc(tp, 0));
    if (!obj) return nullptr;
    auto* data = new (std::nothrow) RuntimeData();
    if (!data) return PyErr_NoMemory();
    reinterpret_cast<RuntimeObject*>(obj.get())->data = data;
    data->owner = obj.get();
    data->globals = pyutil::Ref::borrow(globals);
    data->function_type = pyutil::Ref::steal(pyutil::make_function_type());
    data->condition_type =
        pyutil::Ref::steal(blocking::make_condition_type("kestrun.engine.thread_engine.TreeCondition"));
    data->worker_entry_type = pyutil::Ref::steal(make_worker_entry_type());
    data->fast = make_fast_paths();
    data->gil_turns.reset(new (std::nothrow) blocking::GilTurns());
    data->cpu_crowding.reset(new (std::nothrow) blocking::CpuCrowding());
    if (!data->fast || !data->gil_turns || !data->cpu_crowding) return PyErr_NoMemory();
    if (!data->function_type || !data->condition_type || !data->worker_entry_type) return nullptr;
    if (!data->names.init() || !data->core.init() || !make_log_shims(*data) || !watch_forks(*data) ||
        !watch_event_loop(*data))
        return nullptr;
    return obj.release();
}

}  // namespace kestrun::engine
