#pragma once

#include <vector>

#include "node.hpp"

namespace kestrun_core {

// Sequence, SequenceWithMemory and Fallback: children in order, resuming at the
// one that was RUNNING. A child returning `proceed` (SUCCESS for the sequences,
// FAILURE for Fallback) moves on; the other finished status ends the node with it.
// With memory, a stop keeps the place, so the next tick retries that child, and
// so does a halt from the parent.
class OrderedComposite : public Node {
 public:
  OrderedComposite(std::string name, std::string type, NodeStatus proceed, bool memory)
      : Node(std::move(name), std::move(type)), proceed_(proceed), memory_(memory) {}

 protected:
  NodeStatus on_tick() override;
  void on_halt() override;
  void on_reset() override;

 private:
  const NodeStatus proceed_;
  const bool memory_;
  std::size_t current_ = 0;
  std::size_t skipped_ = 0;
};

// ReactiveSequence and ReactiveFallback: every tick starts again at the first
// child, so an earlier child changing its mind preempts a later RUNNING one.
class ReactiveComposite : public Node {
 public:
  ReactiveComposite(std::string name, std::string type, NodeStatus proceed)
      : Node(std::move(name), std::move(type)), proceed_(proceed) {}

 protected:
  NodeStatus on_tick() override;

 private:
  const NodeStatus proceed_;
};

// Ticks every unfinished child on each tick; children that finished are not
// ticked again until the node itself finishes. Thresholds are already resolved
// against the child count (negative values counted from the end).
class ParallelNode : public Node {
 public:
  ParallelNode(std::string name, std::size_t success_threshold, std::size_t failure_threshold,
               bool skipped_counts_as_success, std::size_t child_count)
      : Node(std::move(name), "Parallel"),
        success_threshold_(success_threshold),
        failure_threshold_(failure_threshold),
        skipped_counts_as_success_(skipped_counts_as_success),
        finished_(child_count, false) {}

 protected:
  NodeStatus on_tick() override;
  void on_halt() override;
  void on_reset() override;

 private:
  void forget_progress();

  const std::size_t success_threshold_;
  const std::size_t failure_threshold_;
  // With the default "all must succeed" count, children that skip do not block success.
  const bool skipped_counts_as_success_;
  std::vector<bool> finished_;
  std::size_t successes_ = 0;
  std::size_t failures_ = 0;
};

// Condition, then-branch, optional else-branch. The condition is ticked once per
// run: after it chose a branch, that branch is ticked until it finishes.
class IfThenElseNode : public Node {
 public:
  explicit IfThenElseNode(std::string name) : Node(std::move(name), "IfThenElse") {}

 protected:
  NodeStatus on_tick() override;
  void on_halt() override;
  void on_reset() override;

 private:
  std::size_t branch_ = 0;  // 0 while the condition is still to be decided
};

// The reactive IfThenElse: the condition is ticked on every tick, and a change
// of its answer halts the branch that was running.
class WhileDoElseNode : public Node {
 public:
  explicit WhileDoElseNode(std::string name) : Node(std::move(name), "WhileDoElse") {}

 protected:
  NodeStatus on_tick() override;
};

}  // namespace kestrun_core
