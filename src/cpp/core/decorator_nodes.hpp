#pragma once

#include "node.hpp"

namespace kestrun_core {

// Decorators have exactly one child (the loader checks); it is children_[0].
class DecoratorNode : public Node {
 public:
  using Node::Node;

 protected:
  Node& child() const { return *children_[0]; }
};

// Inverter, ForceSuccess and ForceFailure: map a finished child's result.
// RUNNING and SKIPPED pass through unchanged.
class ResultMappingNode : public DecoratorNode {
 public:
  ResultMappingNode(std::string name, std::string type, NodeStatus on_success, NodeStatus on_failure)
      : DecoratorNode(std::move(name), std::move(type)), on_success_(on_success), on_failure_(on_failure) {}

 protected:
  NodeStatus on_tick() override;

 private:
  const NodeStatus on_success_;
  const NodeStatus on_failure_;
};

// Repeats a succeeding child `num_cycles` times (-1: forever) and fails as soon
// as it fails. Finite cycles of a child that succeeds at once run within one tick;
// the endless form returns RUNNING after each cycle, so every tick ends.
class RepeatNode : public DecoratorNode {
 public:
  RepeatNode(std::string name, long long num_cycles)
      : DecoratorNode(std::move(name), "Repeat"), num_cycles_(num_cycles) {}

 protected:
  NodeStatus on_tick() override;
  void on_halt() override;
  void on_reset() override;

 private:
  const long long num_cycles_;
  long long done_ = 0;
};

// Retries a failing child up to `num_attempts` times (-1: forever), with the
// same one-tick / RUNNING-per-attempt split as Repeat.
class RetryNode : public DecoratorNode {
 public:
  RetryNode(std::string name, long long num_attempts)
      : DecoratorNode(std::move(name), "RetryUntilSuccessful"), num_attempts_(num_attempts) {}

 protected:
  NodeStatus on_tick() override;
  void on_halt() override;
  void on_reset() override;

 private:
  const long long num_attempts_;
  long long failed_ = 0;
};

// RUNNING while the child keeps succeeding (restarting it each time); FAILURE when it fails.
class KeepRunningUntilFailureNode : public DecoratorNode {
 public:
  explicit KeepRunningUntilFailureNode(std::string name)
      : DecoratorNode(std::move(name), "KeepRunningUntilFailure") {}

 protected:
  NodeStatus on_tick() override;
};

}  // namespace kestrun_core
