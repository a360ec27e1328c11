#include "node.hpp"

namespace kestrun_core {

void Node::on_reset() {
  for (Node* child : children_) {
    child->reset();
  }
}

void Node::halt_children() {
  for (Node* child : children_) {
    child->halt();
  }
}

void Node::halt_children_except(std::size_t keep) {
  for (std::size_t i = 0; i < children_.size(); ++i) {
    if (i != keep) {
      children_[i]->halt();
    }
  }
}

}  // namespace kestrun_core
