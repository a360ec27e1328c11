#pragma once

#include <cstdint>

#include "nodes/decorator_nodes.hpp"
#include "nodes/node.hpp"
#include "nodes/port_values.hpp"
#include "tick_context.hpp"

namespace kestrun::core {

// The nodes that wait for time to pass. None of them blocks a tick: each starts a
// timer and returns RUNNING until it expires; tick_until_* sleep until the earliest
// timer, and tick_once ticks again when one expired during its tick. Halting one
// cancels its timer.

// Sleep msec: RUNNING for msec milliseconds, then SUCCESS (at once when msec <= 0).
class SleepNode : public Node {
public:
    SleepNode(std::string name, InputPort<std::int64_t> msec)
        : Node(std::move(name), "Sleep"), msec_(std::move(msec)) {}
    void attach(TickContext& context) override;

protected:
    NodeStatus on_tick() override;
    void on_halt() override { timer_.cancel(); }
    void on_reset() override { timer_.cancel(); }

private:
    InputPort<std::int64_t> msec_;
    Timer timer_;
};

// What Delay and Timeout share: a timer the tree's tick loop knows of, a run begun or
// not, and how a run of the child ends (timer cancelled, child back to IDLE).
class TimedDecorator : public DecoratorNode {
public:
    TimedDecorator(std::string name, std::string type, InputPort<std::int64_t> msec)
        : DecoratorNode(std::move(name), std::move(type)), msec_(std::move(msec)) {}
    void attach(TickContext& context) override;

protected:
    void on_halt() override;
    void on_reset() override;
    // The child's status, with the run ended when the child finished.
    NodeStatus end_run_if_completed(NodeStatus result);
    void end_run();

    InputPort<std::int64_t> msec_;
    Timer timer_;
    bool started_ = false;
};

// Delay delay_msec: waits, then ticks the child until it finishes.
class DelayNode : public TimedDecorator {
public:
    DelayNode(std::string name, InputPort<std::int64_t> msec)
        : TimedDecorator(std::move(name), "Delay", std::move(msec)) {}

protected:
    NodeStatus on_tick() override;
};

// Timeout msec: ticks the child; when it is still RUNNING msec milliseconds after it
// started, halts it and fails. msec 0 means no limit.
class TimeoutNode : public TimedDecorator {
public:
    TimeoutNode(std::string name, InputPort<std::int64_t> msec)
        : TimedDecorator(std::move(name), "Timeout", std::move(msec)) {}

protected:
    NodeStatus on_tick() override;
};

}  // namespace kestrun::core
