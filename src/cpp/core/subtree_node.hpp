#pragma once

#include <string>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>

#include "blackboard.hpp"
#include "node.hpp"

namespace kestrun_core {

namespace py = pybind11;

// One use of a BehaviorTree inside another; its only child is that tree's root.
// Keys remapped to parent keys share the parent's entries (wired at load time);
// keys remapped to literals get the literal each time the subtree starts afresh.
class SubTreeNode : public Node {
 public:
  using LiteralInput = std::pair<EntryPtr, py::object>;

  SubTreeNode(std::string name, std::vector<LiteralInput> literal_inputs)
      : Node(std::move(name), "SubTree"), literal_inputs_(std::move(literal_inputs)) {}

 protected:
  NodeStatus on_tick() override;

 private:
  std::vector<LiteralInput> literal_inputs_;
};

}  // namespace kestrun_core
