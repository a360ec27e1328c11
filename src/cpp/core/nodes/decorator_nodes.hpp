#pragma once

#include <cstdint>

#include "nodes/blackboard.hpp"
#include "nodes/node.hpp"
#include "nodes/port_values.hpp"

namespace kestrun::core {

// Decorators have exactly one child (the loader checks); it is children_[0].
class DecoratorNode : public Node {
public:
    DecoratorNode(std::string name, std::string type) : Node(std::move(name), std::move(type)) {
        resets_finished_child();
    }

protected:
    Node& child() const { return *children_[0]; }
    // BehaviorTree.CPP's resetChild: halt the child if it runs, IDLE in any case.
    void reset_child() { halt_child(0); }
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

// Repeat (num_cycles, repeating on SUCCESS) and RetryUntilSuccessful (num_attempts,
// retrying on FAILURE); -1 for no limit. A child that was RUNNING and then finished
// is started again within the same tick; one that finished within a single tick
// makes the node return RUNNING with a wake-up, so tick_once ticks the tree again at
// once (a reactive parent re-checks its conditions in between). Without a limit the
// node returns RUNNING after every such cycle without the wake-up, so that every
// tick ends; tick loops go on at once.
class LoopingDecorator : public DecoratorNode {
public:
    LoopingDecorator(std::string name, std::string type, InputPort<std::int64_t> limit, NodeStatus again)
        : DecoratorNode(std::move(name), std::move(type)), limit_(std::move(limit)), again_(again) {}

protected:
    NodeStatus on_tick() override;
    void on_halt() override;
    void on_reset() override;

private:
    const char* port() const { return again_ == NodeStatus::SUCCESS ? "num_cycles" : "num_attempts"; }

    InputPort<std::int64_t> limit_;
    const NodeStatus again_;  // the child's result that starts another cycle
    std::int64_t done_ = 0;
};

// RUNNING while the child keeps succeeding (restarting it each time); FAILURE when it fails.
class KeepRunningUntilFailureNode : public DecoratorNode {
public:
    explicit KeepRunningUntilFailureNode(std::string name)
        : DecoratorNode(std::move(name), "KeepRunningUntilFailure") {}

protected:
    NodeStatus on_tick() override;
};

// Ticks the child until it finishes once; from then on SKIPPED (then_skip, the
// default) or the child's result again, without ticking it. The memory survives
// halts; reset_tree forgets it.
class RunOnceNode : public DecoratorNode {
public:
    RunOnceNode(std::string name, InputPort<bool> then_skip)
        : DecoratorNode(std::move(name), "RunOnce"), then_skip_(std::move(then_skip)) {}

protected:
    NodeStatus on_tick() override;
    void on_reset() override;

private:
    InputPort<bool> then_skip_;
    bool done_ = false;
    NodeStatus result_ = NodeStatus::IDLE;
};

// SkipUnlessUpdated (SKIPPED) and WaitValueUpdate (RUNNING): return that status
// unless the entry was written since the node last looked; then tick the child
// until it finishes.
class EntryUpdatedNode : public DecoratorNode {
public:
    EntryUpdatedNode(std::string name, std::string type, EntryPtr entry, NodeStatus if_not_updated)
        : DecoratorNode(std::move(name), std::move(type)), entry_(std::move(entry)), if_not_updated_(if_not_updated) {}

protected:
    NodeStatus on_tick() override;
    void on_halt() override;
    void on_reset() override;

private:
    EntryPtr entry_;
    const NodeStatus if_not_updated_;
    std::uint64_t seen_ = 0;
    bool child_running_ = false;
};

}  // namespace kestrun::core
