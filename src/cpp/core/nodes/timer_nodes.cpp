#include "nodes/timer_nodes.hpp"

#include <stdexcept>

namespace kestrun::core {

namespace {

std::chrono::milliseconds milliseconds(const Node& node, const InputPort<std::int64_t>& port, const char* name) {
    const std::int64_t msec = port.get(node, name);
    if (msec < 0) {
        throw std::runtime_error(node.describe() + ": port " + name + " is " + std::to_string(msec) +
                                 "; it must not be negative");
    }
    return std::chrono::milliseconds(msec);
}

}  // namespace

// ---- SleepNode

void SleepNode::attach(TickContext& context) {
    Node::attach(context);
    context.add_timer(&timer_);
}

NodeStatus SleepNode::on_tick() {
    if (status() == NodeStatus::IDLE) {
        const std::int64_t msec = msec_.get(*this, "msec");
        if (msec <= 0) {
            return NodeStatus::SUCCESS;
        }
        set_running();
        timer_.start(std::chrono::milliseconds(msec));
        return NodeStatus::RUNNING;
    }
    if (!timer_.expired()) {
        return NodeStatus::RUNNING;
    }
    timer_.cancel();
    return NodeStatus::SUCCESS;
}

// ---- TimedDecorator

void TimedDecorator::attach(TickContext& context) {
    Node::attach(context);
    context.add_timer(&timer_);
}

void TimedDecorator::end_run() {
    started_ = false;
    timer_.cancel();
    reset_child();
}

NodeStatus TimedDecorator::end_run_if_completed(NodeStatus result) {
    if (is_completed(result)) end_run();
    return result;
}

void TimedDecorator::on_halt() {
    started_ = false;
    timer_.cancel();
    reset_children();
}

void TimedDecorator::on_reset() {
    started_ = false;
    timer_.cancel();
    Node::on_reset();
}

// ---- DelayNode

NodeStatus DelayNode::on_tick() {
    if (!started_) {
        const std::chrono::milliseconds delay = milliseconds(*this, msec_, "delay_msec");
        started_ = true;
        set_running();
        timer_.start(delay);
        return NodeStatus::RUNNING;
    }
    if (!timer_.expired()) {
        return NodeStatus::RUNNING;
    }
    return end_run_if_completed(child().tick());
}

// ---- TimeoutNode

NodeStatus TimeoutNode::on_tick() {
    if (!started_) {
        const std::chrono::milliseconds limit = milliseconds(*this, msec_, "msec");
        started_ = true;
        set_running();
        if (limit.count() > 0) {
            timer_.start(limit);
        }
    } else if (timer_.expired()) {
        // Where BehaviorTree.CPP's timer thread halts the child when the time is up, the
        // child is halted at the first tick after: no thread of ours touches the tree.
        end_run();
        return NodeStatus::FAILURE;
    }
    return end_run_if_completed(child().tick());
}

}  // namespace kestrun::core
