#include "subtree_node.hpp"

namespace kestrun_core {

NodeStatus SubTreeNode::on_tick() {
  if (status() != NodeStatus::RUNNING && !literal_inputs_.empty()) {
    py::gil_scoped_acquire gil;
    for (auto& [entry, literal] : literal_inputs_) {
      entry->value = literal;
    }
  }
  return children_[0]->tick();
}

}  // namespace kestrun_core
