#include "nodes/control_nodes.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "tick_context.hpp"

namespace kestrun::core {

// ---- OrderedComposite

NodeStatus OrderedComposite::on_tick() {
    const std::size_t count = children_.size();
    if (!is_active(status())) {
        skipped_ = 0;
    }
    set_running();
    while (current_ < count) {
        Node& child = *children_[current_];
        const NodeStatus before = child.status();
        const NodeStatus result = child.tick();
        if (result == NodeStatus::RUNNING) {
            return result;
        }
        if (result == NodeStatus::SKIPPED) {
            ++current_;
            ++skipped_;
            continue;
        }
        if (result != proceed_) {
            if (mode_ == Mode::MEMORY) {
                halt_children_from(current_);  // the place is kept: the next start retries this child
            } else {
                reset_children();
                current_ = 0;
            }
            return result;
        }
        ++current_;
        if (mode_ != Mode::PLAIN && before == NodeStatus::IDLE && current_ < count) {
            context().emit_wake_up();
            return NodeStatus::RUNNING;
        }
    }
    const bool all_skipped = skipped_ == count;
    if (current_ == count) {
        reset_children();
        current_ = 0;
        skipped_ = 0;
    }
    return all_skipped ? NodeStatus::SKIPPED : proceed_;
}

void OrderedComposite::on_halt() {
    if (mode_ != Mode::MEMORY) {
        current_ = 0;
        skipped_ = 0;
    }
    reset_children();
}

void OrderedComposite::on_reset() {
    current_ = 0;
    skipped_ = 0;
    Node::on_reset();
}

// ---- ReactiveComposite

NodeStatus ReactiveComposite::on_tick() {
    bool all_skipped = true;
    set_running();
    for (std::size_t i = 0; i < children_.size(); ++i) {
        const NodeStatus result = children_[i]->tick();
        all_skipped = all_skipped && result == NodeStatus::SKIPPED;
        if (result == NodeStatus::RUNNING) {
            // Earlier children go back to IDLE for their next evaluation; a later
            // child that was RUNNING has just been preempted.
            for (std::size_t j = 0; j < children_.size(); ++j) {
                if (j != i) {
                    halt_child(j);
                }
            }
            return result;
        }
        if (result == NodeStatus::SKIPPED) {
            halt_child(i);
            continue;
        }
        if (result != proceed_) {
            reset_children();
            return result;
        }
    }
    reset_children();
    return all_skipped ? NodeStatus::SKIPPED : proceed_;
}

// ---- ParallelRun

void ParallelRun::forget_progress() {
    finished_.assign(finished_.size(), false);
    failures_ = 0;
}

void ParallelRun::on_halt() {
    forget_progress();
    reset_children();
}

void ParallelRun::on_reset() {
    forget_progress();
    Node::on_reset();
}

void ParallelRun::begin_tick() {
    if (finished_.size() != children_.size()) {
        finished_.assign(children_.size(), false);
    }
    set_running();
}

std::optional<NodeStatus> ParallelRun::tick_unfinished(std::size_t i) {
    if (finished_[i]) {
        return std::nullopt;
    }
    const NodeStatus result = children_[i]->tick();
    if (result == NodeStatus::SUCCESS || result == NodeStatus::FAILURE) {
        finished_[i] = true;
    }
    if (result == NodeStatus::FAILURE) {
        ++failures_;
    }
    return result;
}

// ---- ParallelNode

namespace {

// A count resolved against the number of children: negative counts are taken
// from the end, so -1 means all of them.
std::size_t resolved_count(std::int64_t value, std::size_t children) {
    if (value >= 0) {
        return static_cast<std::size_t>(value);
    }
    const std::int64_t resolved = static_cast<std::int64_t>(children) + value + 1;
    return resolved > 0 ? static_cast<std::size_t>(resolved) : 0;
}

// The resolved count of `port`, refused at the tick when more children than there are would
// have to finish: the node could then never `outcome` ("succeed", "fail").
std::size_t reachable_count(const Node& node, const char* port, std::int64_t value, std::size_t children,
                            const char* outcome) {
    const std::size_t threshold = resolved_count(value, children);
    if (children < threshold) {
        throw std::runtime_error(node.describe() + ": " + port + " asks for " + std::to_string(threshold) + " of " +
                                 std::to_string(children) + " children; it can never " + outcome);
    }
    return threshold;
}

}  // namespace

NodeStatus ParallelNode::on_tick() {
    const std::size_t count = children_.size();
    const std::int64_t success_value = success_count_.get(*this, "success_count");
    const std::int64_t failure_value = failure_count_.get(*this, "failure_count");
    const std::size_t success_threshold = reachable_count(*this, "success_count", success_value, count, "succeed");
    const std::size_t failure_threshold = reachable_count(*this, "failure_count", failure_value, count, "fail");
    begin_tick();
    std::size_t skipped = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const std::optional<NodeStatus> result = tick_unfinished(i);
        if (result == NodeStatus::SUCCESS) {
            ++successes_;
        } else if (result == NodeStatus::SKIPPED) {
            ++skipped;
        }
        // With the default "all must succeed" count, children that skip do not block success.
        if (successes_ >= success_threshold || (success_value < 0 && successes_ + skipped >= success_threshold)) {
            forget_progress();
            reset_children();
            return NodeStatus::SUCCESS;
        }
        // Failing as soon as success became impossible, not only at the failure threshold.
        if (count - failures_ < success_threshold || failures_ >= failure_threshold) {
            forget_progress();
            reset_children();
            return NodeStatus::FAILURE;
        }
    }
    return skipped == count ? NodeStatus::SKIPPED : NodeStatus::RUNNING;
}

void ParallelNode::forget_progress() {
    successes_ = 0;
    ParallelRun::forget_progress();
}

// ---- ParallelAllNode

NodeStatus ParallelAllNode::on_tick() {
    const std::size_t count = children_.size();
    const std::size_t threshold =
        reachable_count(*this, "max_failures", max_failures_.get(*this, "max_failures"), count, "fail");
    begin_tick();
    std::size_t skipped = 0;
    for (std::size_t i = 0; i < count; ++i) {
        if (tick_unfinished(i) == NodeStatus::SKIPPED) {
            ++skipped;
        }
    }
    // the children that finished in this run, on this tick or an earlier one
    const auto finished = static_cast<std::size_t>(std::count(finished_.begin(), finished_.end(), true));
    if (skipped == count) {
        return NodeStatus::SKIPPED;
    }
    if (skipped + finished >= count) {
        reset_children();
        const NodeStatus result = failures_ >= threshold ? NodeStatus::FAILURE : NodeStatus::SUCCESS;
        forget_progress();
        return result;
    }
    return NodeStatus::RUNNING;
}


// ---- IfThenElseNode

NodeStatus IfThenElseNode::on_tick() {
    set_running();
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
                return condition;
            default:  // SKIPPED: nothing was decided, so nothing runs
                reset_children();
                return condition;
        }
    }
    const NodeStatus result = children_[branch_]->tick();
    if (result == NodeStatus::RUNNING) {
        return result;
    }
    reset_children();
    branch_ = 0;
    return result;
}

void IfThenElseNode::on_halt() {
    branch_ = 0;
    reset_children();
}

void IfThenElseNode::on_reset() {
    branch_ = 0;
    Node::on_reset();
}

// ---- WhileDoElseNode

NodeStatus WhileDoElseNode::on_tick() {
    set_running();
    const NodeStatus condition = children_[0]->tick();
    NodeStatus result = NodeStatus::FAILURE;
    switch (condition) {
        case NodeStatus::RUNNING:
            return condition;
        case NodeStatus::SUCCESS:
            if (children_.size() == 3) {
                halt_child(2);
            }
            result = children_[1]->tick();
            break;
        case NodeStatus::FAILURE:
            if (children_.size() == 3) {
                halt_child(1);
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
    reset_children();
    return result;
}

// ---- TryCatchNode

NodeStatus TryCatchNode::on_tick() {
    const std::size_t count = children_.size();
    if (!is_active(status())) {
        skipped_ = 0;
        in_catch_ = false;
    }
    set_running();
    if (!in_catch_) {
        const std::size_t tries = count - 1;
        while (current_ < tries) {
            const NodeStatus result = children_[current_]->tick();
            if (result == NodeStatus::RUNNING) {
                return result;
            }
            if (result == NodeStatus::FAILURE) {
                reset_children();
                current_ = 0;
                in_catch_ = true;
                break;
            }
            if (result == NodeStatus::SKIPPED) {
                ++skipped_;
            }
            ++current_;
        }
        if (!in_catch_) {
            const bool all_skipped = skipped_ == tries;
            reset_children();
            current_ = 0;
            skipped_ = 0;
            return all_skipped ? NodeStatus::SKIPPED : NodeStatus::SUCCESS;
        }
    }
    const NodeStatus cleanup = children_.back()->tick();
    if (cleanup == NodeStatus::RUNNING) {
        return cleanup;
    }
    reset_children();
    current_ = 0;
    in_catch_ = false;
    return NodeStatus::FAILURE;
}

void TryCatchNode::on_halt() {
    if (!in_catch_ && is_active(status()) && catch_on_halt_.get(*this, "catch_on_halt")) {
        halt_children_from(0);  // the try block first; the catch block is IDLE here
        if (children_.back()->tick() == NodeStatus::RUNNING) {
            halt_child(children_.size() - 1);
        }
    }
    current_ = 0;
    skipped_ = 0;
    in_catch_ = false;
    reset_children();
}

void TryCatchNode::on_reset() {
    current_ = 0;
    skipped_ = 0;
    in_catch_ = false;
    Node::on_reset();
}

// ---- SwitchNode

namespace {

// from_chars reads a leading number and ignores what follows, as BehaviorTree.CPP's does.
template <typename T>
bool leading_number(const std::string& text, T& out) {
    const auto [stop, error] = std::from_chars(text.data(), text.data() + text.size(), out);
    (void)stop;
    return error == std::errc();
}

bool switch_integer(const std::string& text, const script::EnumTable* enums, std::int64_t& out) {
    if (enums != nullptr) {
        if (const auto found = enums->find(text); found != enums->end()) {
            out = found->second;
            return true;
        }
    }
    return leading_number(text, out);
}

}  // namespace

bool switch_case_matches(const std::string& variable, const std::string& case_value, const script::EnumTable* enums) {
    if (variable == case_value) {
        return true;
    }
    std::int64_t i = 0;
    std::int64_t j = 0;
    if (switch_integer(variable, enums, i) && switch_integer(case_value, enums, j) && i == j) {
        return true;
    }
    double u = 0;
    double v = 0;
    return leading_number(variable, u) && leading_number(case_value, v) &&
           std::fabs(u - v) <= static_cast<double>(std::numeric_limits<float>::epsilon());
}

NodeStatus SwitchNode::on_tick() {
    int match = static_cast<int>(cases_.size());  // the default child
    std::string variable;
    if (variable_ && variable_->get_if_written(*this, "variable", variable)) {
        std::string case_value;
        for (std::size_t i = 0; i < cases_.size(); ++i) {
            const std::string port = "case_" + std::to_string(i + 1);
            if (cases_[i] && cases_[i]->get_if_written(*this, port.c_str(), case_value) &&
                switch_case_matches(variable, case_value, enums_)) {
                match = static_cast<int>(i);
                break;
            }
        }
    }
    if (running_ != -1 && running_ != match) {
        halt_child(static_cast<std::size_t>(running_));
    }
    const NodeStatus result = children_[static_cast<std::size_t>(match)]->tick();
    if (result == NodeStatus::SKIPPED) {
        running_ = -1;
        return result;
    }
    if (result == NodeStatus::RUNNING) {
        running_ = match;
        return result;
    }
    reset_children();
    running_ = -1;
    return result;
}

void SwitchNode::on_halt() {
    running_ = -1;
    reset_children();
}

void SwitchNode::on_reset() {
    running_ = -1;
    Node::on_reset();
}

}  // namespace kestrun::core
