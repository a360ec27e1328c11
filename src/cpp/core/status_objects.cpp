#include "status_objects.hpp"

#include <pybind11/gil_safe_call_once.h>

namespace kestrun::core {

namespace {

// Never destroyed: the members must not be released after the interpreter is gone.
PYBIND11_CONSTINIT py::gil_safe_call_once_and_store<StatusObjects> status_storage;

}  // namespace

const char* status_name(NodeStatus status) {
    switch (status) {
        case NodeStatus::IDLE:
            return "IDLE";
        case NodeStatus::RUNNING:
            return "RUNNING";
        case NodeStatus::SUCCESS:
            return "SUCCESS";
        case NodeStatus::FAILURE:
            return "FAILURE";
        case NodeStatus::SKIPPED:
            return "SKIPPED";
    }
    return "?";
}

void StatusObjects::initialise(py::handle enum_type) {
    status_storage.call_once_and_store_result([enum_type] {
        StatusObjects objects;
        for (int i = 0; i < kStatusCount; ++i) {
            objects.members_[i] = enum_type.attr(status_name(static_cast<NodeStatus>(i)));
        }
        const auto interned = [](const char* text) {
            PyObject* key = PyUnicode_InternFromString(text);
            if (!key) {
                throw py::error_already_set();
            }
            return py::reinterpret_steal<py::object>(key);
        };
        objects.keys_ = {interned("tree_name"), interned("status"), interned("tick_count"),
                         interned("nodes"),     interned("name"),   interned("type")};
        return objects;
    });
}

const StatusObjects& StatusObjects::get() { return status_storage.get_stored(); }

bool StatusObjects::from_python(py::handle candidate, NodeStatus& status) const {
    for (int i = 0; i < kStatusCount; ++i) {
        if (candidate.ptr() == members_[i].ptr()) {
            status = static_cast<NodeStatus>(i);
            return true;
        }
    }
    return false;
}

}  // namespace kestrun::core
