#pragma once

#include <cstdint>

#include "decorator_nodes.hpp"
#include "node.hpp"
#include "port_values.hpp"
#include "tick_context.hpp"

namespace kestrun_core {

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

// Delay delay_msec: waits, then ticks the child until it finishes.
class DelayNode : public DecoratorNode {
public:
    DelayNode(std::string name, InputPort<std::int64_t> msec)
        : DecoratorNode(std::move(name), "Delay"), msec_(std::move(msec)) {}
    void attach(TickContext& context) override;

protected:
    NodeStatus on_tick() override;
    void on_halt() override;
    void on_reset() override;

private:
    InputPort<std::int64_t> msec_;
    Timer timer_;
    bool started_ = false;
};

// Timeout msec: ticks the child; when it is still RUNNING msec milliseconds after it
// started, halts it and fails. msec 0 means no limit.
class TimeoutNode : public DecoratorNode {
public:
    TimeoutNode(std::string name, InputPort<std::int64_t> msec)
        : DecoratorNode(std::move(name), "Timeout"), msec_(std::move(msec)) {}
    void attach(TickContext& context) override;

protected:
    NodeStatus on_tick() override;
    void on_halt() override;
    void on_reset() override;

private:
    InputPort<std::int64_t> msec_;
    Timer timer_;
    bool started_ = false;
};

}  // namespace kestrun_core
