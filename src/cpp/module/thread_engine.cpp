// kestrun.engine.thread_engine: many behaviour trees in one process, each served by a
// worker thread of its own. This file is the module's start-up: it binds the names the
// engine uses, defines ThreadEngine, and runs the demonstration when the module is the
// host's main program.
#include <Python.h>

#include "demo/demonstration.hpp"
#include "engine/engine_class.hpp"
#include "engine/runtime_object.hpp"
#include "pyutil/module_imports.hpp"

// A host that embeds the module sets this before importing it, to run it as its main
// program. The one variable the module exports besides its init function.
extern "C" {
__attribute__((visibility("default"))) int kestrun_thread_engine_run_as_main = 0;
}

namespace kestrun::engine {
namespace {

bool bind(PyObject* globals, const char* name, PyObject* value) {
    return value && PyDict_SetItemString(globals, name, value) == 0;
}

bool bind_start_up_names(PyObject* globals) {
    return pyutil::import_module_into(globals, "threading") &&
           pyutil::import_from_into(globals, "typing", {"Any", "Dict", "List", "Optional", "Type", "Callable"}) &&
           pyutil::import_from_into(globals, "loguru", {"logger"}) &&
           pyutil::import_from_into(globals, "kestrun.core", {"BehaviorTreeFactory", "NodeStatus", "TreeNode"}) &&
           pyutil::import_from_into(globals, "kestrun.nodes.action_node", {"SimpleActionNode"}) &&
           pyutil::import_from_into(globals, "kestrun.engine.sequential_engine", {"SequentialEngine"});
}

int exec_thread_engine(PyObject* module) {
    // Worker threads take the GIL of the main interpreter (PyGILState_Ensure), and the
    // engine's state is per process: in a sub-interpreter the import is refused, on every
    // Python (3.11 would wait for ever).
    if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
        PyErr_SetString(PyExc_ImportError,
                        "module kestrun.engine.thread_engine does not support loading in subinterpreters");
        return -1;
    }
    PyObject* globals = PyModule_GetDict(module);
    pyutil::Ref main = pyutil::Ref::steal(PyUnicode_InternFromString("__main__"));
    if (!main) return -1;
    if (kestrun_thread_engine_run_as_main && PyDict_SetItemString(globals, "__name__", main.get()) < 0) return -1;
    if (!bind_start_up_names(globals)) return -1;

    pyutil::Ref runtime = pyutil::Ref::steal(new_runtime(globals));
    if (!runtime) return -1;
    pyutil::Ref module_name = pyutil::Ref::borrow(PyDict_GetItemString(globals, "__name__"));
    if (!module_name) {
        PyErr_SetString(PyExc_RuntimeError, "the module has no __name__");
        return -1;
    }
    pyutil::Ref engine_class = define_thread_engine(runtime_data(runtime.get()), module_name.get());
    if (!bind(globals, "ThreadEngine", engine_class.get())) return -1;

    pyutil::Ref name_now = pyutil::Ref::borrow(PyDict_GetItemString(globals, "__name__"));
    const int is_main = name_now ? PyObject_RichCompareBool(name_now.get(), main.get(), Py_EQ) : 0;
    if (is_main < 0) return -1;
    if (is_main && !demo::run_demonstration(runtime_data(runtime.get()))) return -1;
    return 0;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_thread_engine)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "thread_engine", kModuleDoc, 0, nullptr, module_slots, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace kestrun::engine

PyMODINIT_FUNC PyInit_thread_engine() { return PyModuleDef_Init(&kestrun::engine::module_def); }
