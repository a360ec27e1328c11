#include "nodes/node_scripts.hpp"

#include <stdexcept>

#include "nodes/node.hpp"

namespace kestrun::core {

namespace {

[[noreturn]] void script_failed(const Node& node, const char* attribute, const script::Program& program,
                                const script::RuntimeError& error) {
    throw std::runtime_error(node.describe() + ": " + attribute + " script '" + program.text() + "': " + error.what());
}

}  // namespace

void run_node_script(const Node& node, const char* attribute, const script::Program& program) {
    try {
        program.execute();
    } catch (const script::RuntimeError& error) {
        script_failed(node, attribute, program, error);
    }
}

bool run_node_condition(const Node& node, const char* attribute, const script::Program& program) {
    try {
        return program.run_condition();
    } catch (const script::RuntimeError& error) {
        script_failed(node, attribute, program, error);
    }
}

bool NodeScripts::before_tick(Node& node, NodeStatus status, NodeStatus& result) const {
    for (std::size_t i = 0; i < pre_.size(); ++i) {
        if (!pre_[i]) {
            continue;
        }
        const auto which = static_cast<PreCondition>(i);
        const char* attribute = kPreConditionAttributes[i];
        if (status == NodeStatus::IDLE || status == NodeStatus::SKIPPED) {
            const bool holds = run_node_condition(node, attribute, *pre_[i]);
            if (holds && which == PreCondition::FAILURE_IF) {
                result = NodeStatus::FAILURE;
                return true;
            }
            if (holds && which == PreCondition::SUCCESS_IF) {
                result = NodeStatus::SUCCESS;
                return true;
            }
            if (holds && which == PreCondition::SKIP_IF) {
                result = NodeStatus::SKIPPED;
                return true;
            }
            if (!holds && which == PreCondition::WHILE) {
                result = NodeStatus::SKIPPED;
                return true;
            }
        } else if (status == NodeStatus::RUNNING && which == PreCondition::WHILE) {
            if (!run_node_condition(node, attribute, *pre_[i])) {
                node.halt();
                result = NodeStatus::SKIPPED;
                return true;
            }
        }
    }
    return false;
}

void NodeScripts::run_post(const Node& node, PostCondition which) const {
    if (const auto& program = post_[index(which)]) {
        run_node_script(node, kPostConditionAttributes[index(which)], *program);
    }
}

void NodeScripts::after_tick(const Node& node, NodeStatus result) const {
    run_post(node, result == NodeStatus::SUCCESS ? PostCondition::ON_SUCCESS : PostCondition::ON_FAILURE);
    run_post(node, PostCondition::POST);
}

void NodeScripts::after_halt(const Node& node) const { run_post(node, PostCondition::ON_HALTED); }

}  // namespace kestrun::core
