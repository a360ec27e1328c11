#pragma once

#include <memory>

#include <pybind11/pybind11.h>

#include "trace/observation.hpp"

namespace kestrun::core {

namespace py = pybind11;

// Every engine of the process that holds a loaded tree, for watched_trees(). An
// engine enters when it loads a tree and leaves when it is destroyed. Every call
// is made with the GIL held; the lock only keeps the table whole.
namespace observed_trees {

// An engine as the registry knows it: the address that names it, and how to hand the
// engine itself to Python when it is its own owner (the registry knows no engine type).
struct EngineHandle {
    const void* engine;
    py::object (*as_python)(const void* engine);
};

// The engine's owner (held weakly) and its tree id in the owner's terms, from a
// ThreadEngine's worker; without them the engine is its own owner.
void set_owner(EngineHandle engine, py::handle owner, py::handle tree_id);
// The engine's tree is now `observation` (its observer object `observer`).
void loaded(EngineHandle engine, std::shared_ptr<TreeObservation> observation, py::object observer);
void forget(EngineHandle engine);
// [(owner, tree_id, observer)] for every live tree whose owner still exists.
py::list watched();
// Binds watched_trees() into the module.
void bind(py::module_& module);

}  // namespace observed_trees

}  // namespace kestrun::core
