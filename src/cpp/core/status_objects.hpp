#pragma once

#include <array>

#include <pybind11/pybind11.h>

#include "node_status.hpp"

namespace kestrun::core {

namespace py = pybind11;

// The five Python NodeStatus members, fetched once when the module is initialised.
// Handing a status to Python is then a reference-count bump instead of an enum
// lookup, and recognising a functor's result is a pointer comparison. Immutable
// after initialisation, so engines on different threads share it safely.
class StatusObjects {
public:
    // Called once, with the enum type just created by the module initialiser.
    static void initialise(py::handle enum_type);
    static const StatusObjects& get();

    py::object to_python(NodeStatus status) const {
        return py::reinterpret_borrow<py::object>(members_[static_cast<int>(status)]);
    }
    PyObject* borrowed(NodeStatus status) const { return members_[static_cast<int>(status)].ptr(); }
    // False when `candidate` is not one of the members (identity, not equality).
    bool from_python(py::handle candidate, NodeStatus& status) const;

    // The keys of get_tree_status's dicts, interned once.
    struct StatusKeys {
        py::object tree_name, status, tick_count, nodes, name, type;
    };
    const StatusKeys& keys() const { return keys_; }

private:
    std::array<py::object, kStatusCount> members_;
    StatusKeys keys_;
};

}  // namespace kestrun::core
