#pragma once

#include <array>
#include <memory>
#include <string>

#include "node_status.hpp"
#include "script/program.hpp"

namespace kestrun::core {

class Node;

// The attributes any node may carry, as BehaviorTree.CPP checks them. Pre-conditions
// run in this order, and only when the node starts (IDLE) — _while also while it is
// RUNNING, halting it when false.
enum class PreCondition { FAILURE_IF, SUCCESS_IF, SKIP_IF, WHILE };
// Post-conditions: _onHalted when the node is halted, _onFailure / _onSuccess when it
// finishes so, _post after either.
enum class PostCondition { ON_HALTED, ON_FAILURE, ON_SUCCESS, POST };

constexpr std::array<const char*, 4> kPreConditionAttributes = {"_failureIf", "_successIf", "_skipIf", "_while"};
constexpr std::array<const char*, 4> kPostConditionAttributes = {"_onHalted", "_onFailure", "_onSuccess", "_post"};

// A script run for a node; an error while it runs names the node, the attribute
// and the script: "node 'n' (Type): _skipIf script 'x > 1': entry 'x' was never written".
void run_node_script(const Node& node, const char* attribute, const script::Program& program);
bool run_node_condition(const Node& node, const char* attribute, const script::Program& program);

class NodeScripts {
public:
    void set(PreCondition which, script::Program program) {
        pre_[index(which)] = std::make_unique<const script::Program>(std::move(program));
    }
    void set(PostCondition which, script::Program program) {
        post_[index(which)] = std::make_unique<const script::Program>(std::move(program));
    }

    // Runs the pre-conditions for a node whose status is `status`; true when one of
    // them decides the tick's result (and the node's own tick must not run).
    bool before_tick(Node& node, NodeStatus status, NodeStatus& result) const;
    // After a tick that finished with SUCCESS or FAILURE.
    void after_tick(const Node& node, NodeStatus result) const;
    void after_halt(const Node& node) const;

private:
    template <typename E>
    static std::size_t index(E which) {
        return static_cast<std::size_t>(which);
    }
    void run_post(const Node& node, PostCondition which) const;

    // Most nodes carry one or two scripts: pointers keep the unused slots small.
    std::array<std::unique_ptr<const script::Program>, 4> pre_;
    std::array<std::unique_ptr<const script::Program>, 4> post_;
};

}  // namespace kestrun::core
