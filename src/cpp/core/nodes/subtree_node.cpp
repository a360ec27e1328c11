#include "nodes/subtree_node.hpp"

namespace kestrun::core {

NodeStatus SubTreeNode::on_tick() {
    if (status() != NodeStatus::RUNNING) {
        for (const LiteralInput& input : literal_inputs_) {
            input.entry->cell.set(script::Value::string(*input.text));
        }
        set_running();  // [core-nodes] as BehaviorTree.CPP's SubTreeNode
    }
    const NodeStatus result = children_[0]->tick();
    if (is_completed(result)) {
        halt_child(0);
    }
    return result;
}

}  // namespace kestrun::core
