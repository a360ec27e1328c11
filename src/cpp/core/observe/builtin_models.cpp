// The built-in node types as BehaviorTree.CPP 4 describes them in <TreeNodesModel>:
// their kinds, and their ports with the C++ type names and defaults it writes.
#include <algorithm>

#include "actions/action_behavior.hpp"
#include "observe/tree_xml.hpp"

namespace kestrun::core {

namespace {

using Port = NodeModel::Port;
using Direction = Port::Direction;

Port in(std::string name, std::string type, std::optional<std::string> default_text = std::nullopt,
        std::string description = {}) {
    return {Direction::INPUT, std::move(name), std::move(type), std::move(default_text), std::move(description)};
}

Port out(std::string name, std::string type) { return {Direction::OUTPUT, std::move(name), std::move(type), {}, {}}; }

Port inout(std::string name, std::string type) {
    return {Direction::INOUT, std::move(name), std::move(type), {}, {}};
}

const char* const kAny = "BT::AnyTypeAllowed";
const char* const kString = "std::string";
const char* const kStatus = "BT::NodeStatus";

std::vector<NodeModel> builtin_models() {
    std::vector<NodeModel> models;
    for (const char* id : {"Sequence", "AsyncSequence", "SequenceWithMemory", "Fallback", "AsyncFallback",
                           "ReactiveSequence", "ReactiveFallback", "IfThenElse", "WhileDoElse"}) {
        models.push_back({NodeKind::CONTROL, id, {}});
    }
    models.push_back({NodeKind::CONTROL, "Parallel", {in("success_count", "int", "-1"), in("failure_count", "int", "1")}});
    models.push_back({NodeKind::CONTROL, "ParallelAll", {in("max_failures", "int", "1")}});
    models.push_back({NodeKind::CONTROL, "TryCatch", {in("catch_on_halt", "bool", "false")}});
    for (int cases = 2; cases <= 6; ++cases) {
        NodeModel model{NodeKind::CONTROL, "Switch" + std::to_string(cases), {in("variable", kString)}};
        for (int i = 1; i <= cases; ++i) {
            model.ports.push_back(in("case_" + std::to_string(i), kString));
        }
        models.push_back(std::move(model));
    }
    for (const char* id : {"Inverter", "ForceSuccess", "ForceFailure", "KeepRunningUntilFailure"}) {
        models.push_back({NodeKind::DECORATOR, id, {}});
    }
    models.push_back({NodeKind::DECORATOR, "Repeat", {in("num_cycles", "int")}});
    models.push_back({NodeKind::DECORATOR, "RetryUntilSuccessful", {in("num_attempts", "int")}});
    models.push_back({NodeKind::DECORATOR, "Timeout", {in("msec", "unsigned int")}});
    models.push_back({NodeKind::DECORATOR, "Delay", {in("delay_msec", "unsigned int")}});
    models.push_back({NodeKind::DECORATOR, "RunOnce", {in("then_skip", "bool", "true")}});
    models.push_back({NodeKind::DECORATOR, "Precondition", {in("if", kString), in("else", kStatus, "FAILURE")}});
    models.push_back({NodeKind::DECORATOR, "SkipUnlessUpdated", {in("entry", "BT::Any")}});
    models.push_back({NodeKind::DECORATOR, "WaitValueUpdate", {in("entry", "BT::Any")}});
    for (const auto& [id, type] : std::vector<std::pair<const char*, const char*>>{
             {"LoopInt", "int"}, {"LoopBool", "bool"}, {"LoopDouble", "double"}, {"LoopString", kString}}) {
        models.push_back(
            {NodeKind::DECORATOR, id, {inout("queue", kAny), in("if_empty", kStatus, "SUCCESS"), out("value", type)}});
    }
    models.push_back({NodeKind::SUBTREE, "SubTree", {in("_autoremap", "bool", "false")}});
    models.push_back({NodeKind::ACTION, "AlwaysSuccess", {}});
    models.push_back({NodeKind::ACTION, "AlwaysFailure", {}});
    models.push_back({NodeKind::ACTION, "Script", {in("code", kAny, std::nullopt, "Piece of code that can be parsed")}});
    models.push_back({NodeKind::CONDITION,
                      "ScriptCondition",
                      {in("code", kAny, std::nullopt, "Piece of code that can be parsed. Must return false or true")}});
    models.push_back({NodeKind::ACTION, "SetBlackboard", {in("value", kAny), inout("output_key", kAny)}});
    models.push_back({NodeKind::ACTION, "UnsetBlackboard", {in("key", kString)}});
    models.push_back({NodeKind::ACTION, "Sleep", {in("msec", "unsigned int")}});
    models.push_back({NodeKind::CONDITION, "WasEntryUpdated", {in("entry", "BT::Any")}});
    return models;
}

}  // namespace

std::vector<NodeModel> node_models(const ActionRegistry& registry) {
    static const std::vector<NodeModel> builtins = builtin_models();
    std::vector<NodeModel> models = builtins;
    for (const auto& [id, behavior] : registry.behaviors()) {
        NodeModel model{NodeKind::ACTION, id, {}};
        for (const PortDescriptor& port : behavior->ports) {
            // A Python port holds any object; a "string" one is meant to hold text.
            Port described{port.direction == PortDirection::INPUT ? Direction::INPUT : Direction::OUTPUT, port.name,
                           port.type == PortType::STRING ? kString : kAny, std::nullopt, port.description};
            if (port.has_default) {
                described.default_text = port.default_text;
            }
            model.ports.push_back(std::move(described));
        }
        models.push_back(std::move(model));
    }
    // Ordered by ID, as there.
    std::sort(models.begin(), models.end(), [](const NodeModel& a, const NodeModel& b) { return a.id < b.id; });
    return models;
}

}  // namespace kestrun::core
