#include "nodes/decorator_nodes.hpp"

#include "tick_context.hpp"

namespace kestrun::core {

NodeStatus ResultMappingNode::on_tick() {
    set_running();
    const NodeStatus result = child().tick();
    switch (result) {
        case NodeStatus::SUCCESS:
            reset_child();
            return on_success_;
        case NodeStatus::FAILURE:
            reset_child();
            return on_failure_;
        default:
            return result;
    }
}

// ---- LoopingDecorator

NodeStatus LoopingDecorator::on_tick() {
    std::int64_t limit = limit_.get(*this, port());
    bool again = done_ < limit || limit == -1;
    set_running();
    while (again) {
        const NodeStatus before = child().status();
        const NodeStatus result = child().tick();
        if (result == again_) {
            ++done_;
            if (again_ == NodeStatus::FAILURE) {
                limit = limit_.get(*this, port());  // the child may have changed it
            }
            again = done_ < limit || limit == -1;
            reset_child();
            if (again && before == NodeStatus::IDLE) {
                if (limit == -1) {
                    context().continue_now();
                } else {
                    context().emit_wake_up();
                }
                return NodeStatus::RUNNING;
            }
            continue;
        }
        switch (result) {
            case NodeStatus::RUNNING:
                return result;
            case NodeStatus::SKIPPED:
                reset_child();  // the count is kept
                return result;
            default:  // the other finished status ends the loop with it
                done_ = 0;
                reset_child();
                return result;
        }
    }
    done_ = 0;
    return again_;
}

void LoopingDecorator::on_halt() {
    done_ = 0;
    reset_children();
}

void LoopingDecorator::on_reset() {
    done_ = 0;
    Node::on_reset();
}

// ---- KeepRunningUntilFailureNode

NodeStatus KeepRunningUntilFailureNode::on_tick() {
    set_running();
    switch (child().tick()) {
        case NodeStatus::FAILURE:
            reset_child();
            return NodeStatus::FAILURE;
        case NodeStatus::SUCCESS:
            reset_child();
            context().poll_again();  // no wake-up: tick loops come back after their poll interval, as there
            return NodeStatus::RUNNING;
        default:  // RUNNING, and SKIPPED too: BehaviorTree.CPP answers RUNNING for both
            return NodeStatus::RUNNING;
    }
}

// ---- RunOnceNode

NodeStatus RunOnceNode::on_tick() {
    const bool skip = then_skip_.get(*this, "then_skip");
    if (done_) {
        return skip ? NodeStatus::SKIPPED : result_;
    }
    set_running();
    const NodeStatus result = child().tick();
    if (is_completed(result)) {
        done_ = true;
        result_ = result;
        reset_child();
    }
    return result;
}

void RunOnceNode::on_reset() {
    done_ = false;
    result_ = NodeStatus::IDLE;
    Node::on_reset();
}

// ---- EntryUpdatedNode

NodeStatus EntryUpdatedNode::on_tick() {
    if (!child_running_) {
        const script::Cell& cell = entry_->cell;
        if (cell.value.empty() || cell.version == seen_) {
            if (if_not_updated_ == NodeStatus::RUNNING) {
                context().poll_again();
            }
            return if_not_updated_;
        }
        seen_ = cell.version;
    }
    const NodeStatus result = child().tick();
    child_running_ = result == NodeStatus::RUNNING;
    return result;
}

void EntryUpdatedNode::on_halt() {
    child_running_ = false;
    reset_children();
}

void EntryUpdatedNode::on_reset() {
    child_running_ = false;
    seen_ = 0;
    Node::on_reset();
}

}  // namespace kestrun::core
