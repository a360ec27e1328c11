// The calls the action nodes make on the node handle a tick receives (kestrun.core.TreeNode).
#pragma once
#include "pyutil/python_call.hpp"

namespace kestrun::demo::agent_nodes {

struct TreeNodeNames {
    pyutil::Ref getInputString, getInputObject, setOutput;

    bool init() {
        using pyutil::intern;
        return intern(getInputString, "getInputString") && intern(getInputObject, "getInputObject") &&
               intern(setOutput, "setOutput");
    }
};

// The node handle, borrowed. Each call returns a new reference, or null with the error set.
class TreeNode {
public:
    TreeNode(PyObject* node, const TreeNodeNames& names) : node_(node), n_(names) {}

    pyutil::Ref getInputString(PyObject* port) const {
        return pyutil::call_method(node_, n_.getInputString.get(), port);
    }
    pyutil::Ref getInputObject(PyObject* port) const {
        return pyutil::call_method(node_, n_.getInputObject.get(), port);
    }
    pyutil::Ref setOutput(PyObject* port, PyObject* value) const {
        return pyutil::call_method(node_, n_.setOutput.get(), port, value);
    }

private:
    PyObject* node_;
    const TreeNodeNames& n_;
};

}  // namespace kestrun::demo::agent_nodes
