#include "nodes/node.hpp"

#include "nodes/node_scripts.hpp"

namespace kestrun::core {

Node::Node(std::string name, std::string type) : name_(std::move(name)), type_(std::move(type)) {}

Node::~Node() = default;

std::string Node::describe() const { return "node '" + name_ + "' (" + type_ + ")"; }

void Node::set_scripts(std::unique_ptr<NodeScripts> scripts) { scripts_ = std::move(scripts); }

void Node::halt() {
    on_halt();
    set_status(NodeStatus::IDLE);
    if (scripts_) {
        scripts_->after_halt(*this);
    }
}

void Node::reset() {
    on_reset();
    set_status(NodeStatus::IDLE);
}

void Node::on_reset() {
    for (Node* child : children_) {
        child->reset();
    }
}

NodeStatus Node::tick_with_extras() {
    // In BehaviorTree.CPP's order: pre-conditions, the PRE hook (for a node that has not
    // just finished), the node's own tick unless one of them decided, post-conditions,
    // then the POST hook, whose SUCCESS or FAILURE stands for the result.
    NodeStatus result;
    if (!scripts_ || !scripts_->before_tick(*this, status_, result)) {
        std::optional<NodeStatus> given;
        if ((observation_->extra_work() & TreeObservation::kHooksActive) && !is_completed(status_)) {
            given = observation_->fire_hook(uid_, NodeHooks::PRE);
        }
        result = given && is_completed(*given) ? *given : on_tick();
    }
    if (scripts_ && is_completed(result)) {
        scripts_->after_tick(*this, result);
    }
    if (observation_->extra_work() & TreeObservation::kHooksActive) {
        if (const std::optional<NodeStatus> given = observation_->fire_hook(uid_, NodeHooks::POST);
            given && is_completed(*given)) {
            result = *given;
        }
    }
    return result;
}

}  // namespace kestrun::core
