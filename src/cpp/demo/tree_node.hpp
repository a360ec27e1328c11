// The calls the action nodes make on the node handle a tick receives (kestrun.core.TreeNode).
#pragma once
#include "pyutil/python_call.hpp"

namespace kestrun::agent_nodes {

struct TreeNodeNames {
    Ref getInputString, getInputObject, setOutput;

    bool init() {
        using iface::intern;
        return intern(getInputString, "getInputString") && intern(getInputObject, "getInputObject") &&
               intern(setOutput, "setOutput");
    }
};

// The node handle, borrowed. Each call returns a new reference, or null with the error set.
class TreeNode {
public:
    TreeNode(PyObject* node, const TreeNodeNames& names) : node_(node), n_(names) {}

    Ref getInputString(PyObject* port) const { return iface::call_method(node_, n_.getInputString.get(), port); }
    Ref getInputObject(PyObject* port) const { return iface::call_method(node_, n_.getInputObject.get(), port); }
    Ref setOutput(PyObject* port, PyObject* value) const {
        return iface::call_method(node_, n_.setOutput.get(), port, value);
    }

private:
    PyObject* node_;
    const TreeNodeNames& n_;
};

}  // namespace kestrun::agent_nodes
