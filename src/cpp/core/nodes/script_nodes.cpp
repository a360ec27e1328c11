#include "nodes/script_nodes.hpp"

#include "nodes/node_scripts.hpp"

namespace kestrun::core {

NodeStatus ScriptNode::on_tick() {
    run_node_script(*this, "code", code_);
    return NodeStatus::SUCCESS;
}

NodeStatus ScriptConditionNode::on_tick() {
    return run_node_condition(*this, "code", code_) ? NodeStatus::SUCCESS : NodeStatus::FAILURE;
}

NodeStatus PreconditionNode::on_tick() {
    const NodeStatus otherwise = else_.get(*this, "else");
    if (!child_running_ && !run_node_condition(*this, "if", condition_)) {
        return otherwise;
    }
    const NodeStatus result = child().tick();
    child_running_ = result == NodeStatus::RUNNING;
    if (is_completed(result)) {
        reset_child();
    }
    return result;
}

void PreconditionNode::on_halt() {
    child_running_ = false;
    DecoratorNode::on_halt();
}

void PreconditionNode::on_reset() {
    child_running_ = false;
    DecoratorNode::on_reset();
}

}  // namespace kestrun::core
