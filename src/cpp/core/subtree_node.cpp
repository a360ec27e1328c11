#include "subtree_node.hpp"

namespace kestrun_core {

void SubTreeNode::make_python_objects() {
  literal_objects_.clear();
  literal_objects_.reserve(literal_inputs_.size());
  for (const LiteralInput& input : literal_inputs_) {
    literal_objects_.push_back(py::str(*input.text));
  }
}

NodeStatus SubTreeNode::on_tick() {
  if (status() != NodeStatus::RUNNING && !literal_objects_.empty()) {
    py::gil_scoped_acquire gil;
    for (std::size_t i = 0; i < literal_objects_.size(); ++i) {
      literal_inputs_[i].entry->value = literal_objects_[i];
    }
  }
  return children_[0]->tick();
}

}  // namespace kestrun_core
