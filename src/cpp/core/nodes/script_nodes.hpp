#pragma once

#include "nodes/decorator_nodes.hpp"
#include "nodes/node.hpp"
#include "nodes/port_values.hpp"
#include "script/program.hpp"

namespace kestrun::core {

// The nodes whose work is a script, parsed when the tree loads.

// Script code: runs the script, SUCCESS.
class ScriptNode : public Node {
public:
    ScriptNode(std::string name, script::Program code) : Node(std::move(name), "Script"), code_(std::move(code)) {}

protected:
    NodeStatus on_tick() override;

private:
    script::Program code_;
};

// ScriptCondition code: SUCCESS when the script's result is true, else FAILURE.
class ScriptConditionNode : public Node {
public:
    ScriptConditionNode(std::string name, script::Program code)
        : Node(std::move(name), "ScriptCondition"), code_(std::move(code)) {}

protected:
    NodeStatus on_tick() override;

private:
    script::Program code_;
};

// Precondition if else: ticks the child when the `if` script holds; otherwise
// returns `else` (default FAILURE) without ticking it. The script is checked once
// per run of the child: while the child is RUNNING it goes on ticking whatever the
// script would say now, as in BehaviorTree.CPP.
class PreconditionNode : public DecoratorNode {
public:
    PreconditionNode(std::string name, script::Program condition, InputPort<NodeStatus> otherwise)
        : DecoratorNode(std::move(name), "Precondition"),
          condition_(std::move(condition)),
          else_(std::move(otherwise)) {}

protected:
    NodeStatus on_tick() override;
    void on_halt() override;
    void on_reset() override;

private:
    script::Program condition_;
    InputPort<NodeStatus> else_;
    bool child_running_ = false;
};

}  // namespace kestrun::core
