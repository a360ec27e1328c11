#pragma once

#include <string>

#include <pybind11/pybind11.h>

#include "blackboard.hpp"
#include "node.hpp"

namespace kestrun_core {

namespace py = pybind11;

// AlwaysSuccess and AlwaysFailure.
class ConstantNode : public Node {
 public:
  ConstantNode(std::string name, std::string type, NodeStatus result)
      : Node(std::move(name), std::move(type)), result_(result) {}

 protected:
  NodeStatus on_tick() override { return result_; }

 private:
  const NodeStatus result_;
};

// Writes `value` to the entry of `output_key`: either a literal (the string
// object made at load time) or, for `{key}`, the very object stored under key.
class SetBlackboardNode : public Node {
 public:
  // A literal value (made a Python str in make_python_objects).
  SetBlackboardNode(std::string name, EntryPtr destination, std::string literal)
      : Node(std::move(name), "SetBlackboard"), destination_(std::move(destination)), literal_text_(std::move(literal)) {}
  // A copy of another entry.
  SetBlackboardNode(std::string name, EntryPtr destination, EntryPtr source, std::string source_key)
      : Node(std::move(name), "SetBlackboard"),
        destination_(std::move(destination)),
        source_(std::move(source)),
        source_key_(std::move(source_key)) {}

  void make_python_objects() override {
    if (!source_) {
      literal_ = py::str(literal_text_);
    }
  }

  bool needs_python() const override { return true; }

 protected:
  NodeStatus on_tick() override;

 private:
  EntryPtr destination_;
  EntryPtr source_;  // null for a literal
  std::string source_key_;
  std::string literal_text_;
  py::object literal_;
};

}  // namespace kestrun_core
