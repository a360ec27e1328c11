#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>

#include "nodes/blackboard.hpp"
#include "nodes/node.hpp"

namespace kestrun::core {

namespace py = pybind11;

// One use of a BehaviorTree inside another; its only child is that tree's root.
// Keys remapped to parent keys share the parent's entries (wired at load time);
// keys remapped to literals get the literal each time the subtree starts afresh.
// [core-nodes] Literals are written as native strings (no GIL needed); like any
// decorator the node sets its finished child back to IDLE.
class SubTreeNode : public Node {
public:
    SubTreeNode(std::string name, std::shared_ptr<const Remapping> remapping)
        : Node(std::move(name), "SubTree"), remapping_(std::move(remapping)) {
        resets_finished_child();
    }

    // Where the subtree's scope records the literal keys it uses, while it is built.
    std::vector<LiteralInput>* literal_inputs() { return &literal_inputs_; }
    const std::shared_ptr<const Remapping>& remapping() const { return remapping_; }

protected:
    NodeStatus on_tick() override;

private:
    std::shared_ptr<const Remapping> remapping_;  // owns the literal texts
    std::vector<LiteralInput> literal_inputs_;
};

}  // namespace kestrun::core
