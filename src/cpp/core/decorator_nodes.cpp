#include "decorator_nodes.hpp"

namespace kestrun_core {

NodeStatus ResultMappingNode::on_tick() {
  const NodeStatus result = child().tick();
  switch (result) {
    case NodeStatus::SUCCESS:
      child().halt();
      return on_success_;
    case NodeStatus::FAILURE:
      child().halt();
      return on_failure_;
    default:
      return result;
  }
}

// ---- RepeatNode

NodeStatus RepeatNode::on_tick() {
  while (num_cycles_ < 0 || done_ < num_cycles_) {
    const NodeStatus result = child().tick();
    if (result == NodeStatus::RUNNING) {
      return result;
    }
    child().halt();
    if (result != NodeStatus::SUCCESS) {  // FAILURE ends the repetition, SKIPPED passes through
      done_ = 0;
      return result;
    }
    ++done_;
    if (num_cycles_ < 0) {
      return NodeStatus::RUNNING;
    }
  }
  done_ = 0;
  return NodeStatus::SUCCESS;
}

void RepeatNode::on_halt() {
  done_ = 0;
  halt_children();
}

void RepeatNode::on_reset() {
  done_ = 0;
  Node::on_reset();
}

// ---- RetryNode

NodeStatus RetryNode::on_tick() {
  while (num_attempts_ < 0 || failed_ < num_attempts_) {
    const NodeStatus result = child().tick();
    if (result == NodeStatus::RUNNING) {
      return result;
    }
    child().halt();
    if (result != NodeStatus::FAILURE) {  // SUCCESS ends the retries, SKIPPED passes through
      failed_ = 0;
      return result;
    }
    ++failed_;
    if (num_attempts_ < 0) {
      return NodeStatus::RUNNING;
    }
  }
  failed_ = 0;
  return NodeStatus::FAILURE;
}

void RetryNode::on_halt() {
  failed_ = 0;
  halt_children();
}

void RetryNode::on_reset() {
  failed_ = 0;
  Node::on_reset();
}

// ---- KeepRunningUntilFailureNode

NodeStatus KeepRunningUntilFailureNode::on_tick() {
  const NodeStatus result = child().tick();
  switch (result) {
    case NodeStatus::SUCCESS:
      child().halt();
      return NodeStatus::RUNNING;
    case NodeStatus::FAILURE:
      child().halt();
      return result;
    default:
      return result;
  }
}

}  // namespace kestrun_core
