#include "leaf_nodes.hpp"

#include <stdexcept>

namespace kestrun_core {

NodeStatus SetBlackboardNode::on_tick() {
  // The tick holds the GIL: this node needs_python.
  if (!source_) {
    destination_->value = literal_;
    return NodeStatus::SUCCESS;
  }
  if (!source_->value) {
    throw std::runtime_error("SetBlackboard '" + name() + "': value reads blackboard key '" + source_key_ +
                          "', which was never written");
  }
  destination_->value = source_->value;
  return NodeStatus::SUCCESS;
}

}  // namespace kestrun_core
