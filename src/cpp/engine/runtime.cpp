// What every part of the engine reads of the runtime: its names and the module's
// namespace. The runtime object itself is made in runtime_object.cpp.
#include "engine/runtime.hpp"

#include "blocking/cpu_crowding.hpp"
#include "blocking/gil_turns.hpp"

namespace kestrun::engine {

bool Names::init() {
#define KESTRUN_INTERN_NAME(member, text) &&pyutil::intern(member, text)
    return true KESTRUN_ENGINE_NAMES(KESTRUN_INTERN_NAME) && pyutil::keyword_names(kw_thread, target, args, daemon) &&
           pyutil::keyword_names(kw_open, encoding) && (one = pyutil::Ref::steal(PyLong_FromLong(1)));
#undef KESTRUN_INTERN_NAME
}

void GilTurnsDeleter::operator()(blocking::GilTurns* turns) const noexcept { delete turns; }
void CpuCrowdingDeleter::operator()(blocking::CpuCrowding* crowding) const noexcept { delete crowding; }

pyutil::Ref global(RuntimeData& rt, PyObject* name) {
    PyObject* value = PyDict_GetItemWithError(rt.globals.get(), name);
    if (!value && !PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    return pyutil::Ref::borrow(value);
}

}  // namespace kestrun::engine
