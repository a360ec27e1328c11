// Function objects whose body runs with the engine's runtime: ThreadEngine's methods,
// the worker's entry and anything above the engine that defines Python-visible callables.
#pragma once
#include <Python.h>

#include "engine/runtime.hpp"
#include "pyutil/native_function.hpp"

namespace kestrun::engine {

using RuntimeImpl = PyObject* (*)(RuntimeData& rt, PyObject* const* args);

// The FunctionImpl that hands its context to `F` as the runtime it is.
template <RuntimeImpl F>
PyObject* with_runtime(void* context, PyObject* const* args) {
    return F(*static_cast<RuntimeData*>(context), args);
}

// A new function object living in the runtime (held by it, resolving names in the
// module's namespace); null with an error set.
inline pyutil::Ref new_engine_function(RuntimeData& rt, const pyutil::FunctionSpec& spec, const char* qualname_prefix,
                                       PyObject* module_name) {
    const pyutil::FunctionHome home{rt.function_type.get(), rt.owner, &rt, rt.globals.get()};
    return pyutil::Ref::steal(pyutil::new_function(home, spec, qualname_prefix, module_name));
}

}  // namespace kestrun::engine
