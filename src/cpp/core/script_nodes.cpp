#include "script_nodes.hpp"

#include "node_scripts.hpp"

namespace kestrun_core {

NodeStatus ScriptNode::on_tick() {
  run_node_script(*this, "code", code_);
  return NodeStatus::SUCCESS;
}

NodeStatus ScriptConditionNode::on_tick() {
  return run_node_condition(*this, "code", code_) ? NodeStatus::SUCCESS : NodeStatus::FAILURE;
}

NodeStatus PreconditionNode::on_tick() {
  const NodeStatus otherwise = else_.get(*this, "else");
  if (!run_node_condition(*this, "if", condition_)) {
    return otherwise;
  }
  const NodeStatus result = child().tick();
  if (is_completed(result)) {
    reset_child();
  }
  return result;
}

}  // namespace kestrun_core
