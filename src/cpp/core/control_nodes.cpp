#include "control_nodes.hpp"

namespace kestrun_core {

// ---- OrderedComposite

NodeStatus OrderedComposite::on_tick() {
  if (current_ == 0) {
    skipped_ = 0;
  }
  while (current_ < children_.size()) {
    const NodeStatus result = children_[current_]->tick();
    if (result == NodeStatus::RUNNING) {
      return result;
    }
    if (result == NodeStatus::SKIPPED) {
      ++skipped_;
      ++current_;
      continue;
    }
    if (result == proceed_) {
      ++current_;
      continue;
    }
    if (memory_) {
      for (std::size_t i = current_; i < children_.size(); ++i) {
        children_[i]->halt();
      }
    } else {
      halt_children();
      current_ = 0;
    }
    return result;
  }
  const bool all_skipped = skipped_ == children_.size();
  halt_children();
  current_ = 0;
  skipped_ = 0;
  return all_skipped ? NodeStatus::SKIPPED : proceed_;
}

void OrderedComposite::on_halt() {
  if (!memory_) {
    current_ = 0;
  }
  halt_children();
}

void OrderedComposite::on_reset() {
  current_ = 0;
  skipped_ = 0;
  Node::on_reset();
}

// ---- ReactiveComposite

NodeStatus ReactiveComposite::on_tick() {
  std::size_t skipped = 0;
  for (std::size_t i = 0; i < children_.size(); ++i) {
    const NodeStatus result = children_[i]->tick();
    if (result == NodeStatus::RUNNING) {
      // Earlier children go back to IDLE for their next evaluation; a later
      // child that was RUNNING has just been preempted.
      halt_children_except(i);
      return result;
    }
    if (result == NodeStatus::SKIPPED) {
      ++skipped;
      continue;
    }
    if (result != proceed_) {
      halt_children();
      return result;
    }
  }
  halt_children();
  return skipped == children_.size() ? NodeStatus::SKIPPED : proceed_;
}

// ---- ParallelNode

NodeStatus ParallelNode::on_tick() {
  const std::size_t count = children_.size();
  std::size_t skipped = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (!finished_[i]) {
      switch (children_[i]->tick()) {
        case NodeStatus::SUCCESS:
          finished_[i] = true;
          ++successes_;
          break;
        case NodeStatus::FAILURE:
          finished_[i] = true;
          ++failures_;
          break;
        case NodeStatus::SKIPPED:
          ++skipped;
          break;
        default:
          break;
      }
    }
    const bool succeeded = successes_ >= success_threshold_ ||
                           (skipped_counts_as_success_ && successes_ + skipped >= success_threshold_);
    // Failing as soon as success became impossible, not only at the failure threshold.
    const bool failed = !succeeded && (count - failures_ < success_threshold_ || failures_ >= failure_threshold_);
    if (succeeded || failed) {
      forget_progress();
      halt_children();
      return succeeded ? NodeStatus::SUCCESS : NodeStatus::FAILURE;
    }
  }
  return skipped == count ? NodeStatus::SKIPPED : NodeStatus::RUNNING;
}

void ParallelNode::forget_progress() {
  finished_.assign(finished_.size(), false);
  successes_ = 0;
  failures_ = 0;
}

void ParallelNode::on_halt() {
  forget_progress();
  halt_children();
}

void ParallelNode::on_reset() {
  forget_progress();
  Node::on_reset();
}

// ---- IfThenElseNode

NodeStatus IfThenElseNode::on_tick() {
  if (branch_ == 0) {
    const NodeStatus condition = children_[0]->tick();
    switch (condition) {
      case NodeStatus::RUNNING:
        return condition;
      case NodeStatus::SUCCESS:
        branch_ = 1;
        break;
      case NodeStatus::FAILURE:
        if (children_.size() == 3) {
          branch_ = 2;
          break;
        }
        halt_children();
        return condition;
      default:  // SKIPPED: nothing was decided, so nothing runs
        halt_children();
        return condition;
    }
  }
  const NodeStatus result = children_[branch_]->tick();
  if (result == NodeStatus::RUNNING) {
    return result;
  }
  halt_children();
  branch_ = 0;
  return result;
}

void IfThenElseNode::on_halt() {
  branch_ = 0;
  halt_children();
}

void IfThenElseNode::on_reset() {
  branch_ = 0;
  Node::on_reset();
}

// ---- WhileDoElseNode

NodeStatus WhileDoElseNode::on_tick() {
  const NodeStatus condition = children_[0]->tick();
  NodeStatus result = NodeStatus::FAILURE;
  switch (condition) {
    case NodeStatus::RUNNING:
      return condition;
    case NodeStatus::SUCCESS:
      if (children_.size() == 3) {
        children_[2]->halt();
      }
      result = children_[1]->tick();
      break;
    case NodeStatus::FAILURE:
      if (children_.size() == 3) {
        children_[1]->halt();
        result = children_[2]->tick();
      }
      break;
    default:  // SKIPPED
      result = condition;
      break;
  }
  if (result == NodeStatus::RUNNING) {
    return result;
  }
  halt_children();
  return result;
}

}  // namespace kestrun_core
