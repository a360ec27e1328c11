#pragma once

#include <string>
#include <vector>

#include "node_status.hpp"

namespace kestrun_core {

// A node of a loaded tree. The tree owns every node; a node only points at its
// children. Nothing here touches Python: subclasses that do say so (needs_python),
// and a tree holding one is ticked with the GIL held throughout.
class Node {
 public:
  Node(std::string name, std::string type) : name_(std::move(name)), type_(std::move(type)) {}
  virtual ~Node() = default;
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  NodeStatus tick() {
    const NodeStatus result = on_tick();
    status_ = result;
    return result;
  }

  // Back to IDLE, with everything under it. Used when a parent finishes or
  // switches branch; memory a node keeps across halts (SequenceWithMemory) survives.
  void halt() {
    if (status_ == NodeStatus::IDLE) {
      return;  // an idle node has no active descendants
    }
    on_halt();
    status_ = NodeStatus::IDLE;
  }

  // A fresh start: like halt, but forgets memory too and visits every node even
  // when its status claims IDLE (an exception may have left statuses half-updated).
  void reset() {
    on_reset();
    status_ = NodeStatus::IDLE;
  }

  NodeStatus status() const { return status_; }
  const std::string& name() const { return name_; }
  const std::string& type() const { return type_; }

  // True for nodes whose tick runs Python code or touches Python objects; a tree
  // without any is ticked without the GIL when that pays (see SequentialEngine).
  virtual bool needs_python() const { return false; }

  const std::vector<Node*>& children() const { return children_; }
  void add_child(Node* child) { children_.push_back(child); }

  // Trees are built without the GIL, so a node's constructor must not touch
  // Python. Once the whole tree stands, the loader calls this on every node,
  // with the GIL held: make the Python objects the node will use here.
  virtual void make_python_objects() {}

 protected:
  virtual NodeStatus on_tick() = 0;
  // Defaults halt / reset every child; nodes with counters override and call these.
  virtual void on_halt() { halt_children(); }
  virtual void on_reset();

  void halt_children();
  void halt_children_except(std::size_t keep);

  std::vector<Node*> children_;

 private:
  std::string name_;
  std::string type_;
  NodeStatus status_ = NodeStatus::IDLE;
};

}  // namespace kestrun_core
