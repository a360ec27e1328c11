#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "nodes/node.hpp"
#include "nodes/port_values.hpp"
#include "script/program.hpp"

namespace kestrun::core {

// Sequence, AsyncSequence, SequenceWithMemory, Fallback and AsyncFallback: children
// in order, resuming at the one that was RUNNING. A child returning `proceed`
// (SUCCESS for the sequences, FAILURE for the fallbacks) moves on; the other
// finished status ends the node with it. The async forms, and SequenceWithMemory,
// hand control back (RUNNING plus a wake-up, so tick_once ticks the tree again at
// once) after each child that finished within a single tick, which lets reactive
// parents re-check their conditions in between. With memory, a failure keeps the
// place, and so does a halt: the next start retries that child.
class OrderedComposite : public Node {
public:
    enum class Mode { PLAIN, ASYNC, MEMORY };

    OrderedComposite(std::string name, std::string type, NodeStatus proceed, Mode mode)
        : Node(std::move(name), std::move(type)), proceed_(proceed), mode_(mode) {}

protected:
    NodeStatus on_tick() override;
    void on_halt() override;
    void on_reset() override;

private:
    const NodeStatus proceed_;
    const Mode mode_;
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

// What Parallel and ParallelAll keep of a run: which children finished and how many
// failed. A halt or a reset forgets the run (and halts the children still running).
class ParallelRun : public Node {
protected:
    using Node::Node;
    void on_halt() override;
    void on_reset() override;
    virtual void forget_progress();
    // Marks the node RUNNING, the record of finished children sized to the children.
    void begin_tick();
    // Ticks child `i` unless it finished earlier in this run (then nothing, and no status):
    // a child that succeeds or fails is marked finished, and a failure counted.
    std::optional<NodeStatus> tick_unfinished(std::size_t i);

    std::vector<bool> finished_;
    std::size_t failures_ = 0;
};

// Ticks every unfinished child on each tick; children that finished are not
// ticked again until the node itself finishes. success_count (default -1: all)
// and failure_count (default 1) count from the end when negative.
class ParallelNode : public ParallelRun {
public:
    ParallelNode(std::string name, InputPort<std::int64_t> success_count, InputPort<std::int64_t> failure_count)
        : ParallelRun(std::move(name), "Parallel"),
          success_count_(std::move(success_count)),
          failure_count_(std::move(failure_count)) {}

protected:
    NodeStatus on_tick() override;
    void forget_progress() override;

private:
    InputPort<std::int64_t> success_count_;
    InputPort<std::int64_t> failure_count_;
    std::size_t successes_ = 0;
};

// Ticks every child until all have finished; FAILURE when at least max_failures
// (default 1; negative counts from the end) of them failed, else SUCCESS.
class ParallelAllNode : public ParallelRun {
public:
    ParallelAllNode(std::string name, InputPort<std::int64_t> max_failures)
        : ParallelRun(std::move(name), "ParallelAll"), max_failures_(std::move(max_failures)) {}

protected:
    NodeStatus on_tick() override;

private:
    InputPort<std::int64_t> max_failures_;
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

// The first children run as a Sequence (the try block); when one fails, the last
// child (the catch block) runs, and the node fails once it has finished. With
// catch_on_halt, halting the node while the try block runs ticks the catch block
// once, as clean-up.
class TryCatchNode : public Node {
public:
    TryCatchNode(std::string name, InputPort<bool> catch_on_halt)
        : Node(std::move(name), "TryCatch"), catch_on_halt_(std::move(catch_on_halt)) {}

protected:
    NodeStatus on_tick() override;
    void on_halt() override;
    void on_reset() override;

private:
    InputPort<bool> catch_on_halt_;
    std::size_t current_ = 0;
    std::size_t skipped_ = 0;
    bool in_catch_ = false;
};

// Switch2 ... Switch6: ticks the child whose case_N equals `variable` (as strings,
// else as integers, registered enum names included, else as reals), or the last
// child when none does; switching case halts the child that was running.
class SwitchNode : public Node {
public:
    SwitchNode(std::string name, std::string type, std::optional<InputPort<std::string>> variable,
               std::vector<std::optional<InputPort<std::string>>> cases, const script::EnumTable* enums)
        : Node(std::move(name), std::move(type)),
          variable_(std::move(variable)),
          cases_(std::move(cases)),
          enums_(enums) {}

protected:
    NodeStatus on_tick() override;
    void on_halt() override;
    void on_reset() override;

private:
    std::optional<InputPort<std::string>> variable_;
    std::vector<std::optional<InputPort<std::string>>> cases_;
    const script::EnumTable* enums_;
    int running_ = -1;
};

// Switch's comparison of a variable with a case.
bool switch_case_matches(const std::string& variable, const std::string& case_value, const script::EnumTable* enums);

}  // namespace kestrun::core
