#include "load/builtin_nodes.hpp"

#include <functional>
#include <unordered_map>

#include "load/builtin_ports.hpp"
#include "nodes/control_nodes.hpp"
#include "nodes/decorator_nodes.hpp"
#include "nodes/leaf_nodes.hpp"
#include "nodes/loop_nodes.hpp"
#include "nodes/script_nodes.hpp"
#include "nodes/timer_nodes.hpp"

namespace kestrun::core {

namespace {

// What a maker is given: the element's attributes, the node's name and type, and
// its number of children.
struct Making {
    BuiltinAttributes& ports;
    const std::string& name;
    const std::string& type;
    std::size_t children;
};

using Maker = std::function<std::unique_ptr<Node>(Making&)>;

constexpr NodeStatus S = NodeStatus::SUCCESS;
constexpr NodeStatus F = NodeStatus::FAILURE;

struct Builtin {
    ChildRule rule;
    Maker make;
};

// A count resolved against the number of children: negative counts are taken
// from the end, so -1 means all of them.
long long resolved(long long value, std::size_t children) {
    return value < 0 ? static_cast<long long>(children) + 1 + value : value;
}

// Literal Parallel counts are checked against the children now; {key} ones at each tick.
void check_count(Making& m, const InputPort<std::int64_t>& port, const char* attribute, long long least) {
    if (!port.is_literal()) {
        return;
    }
    const long long count = resolved(port.literal(), m.children);
    if (count < least || count > static_cast<long long>(m.children)) {
        m.ports.fail("attribute " + std::string(attribute) + "=\"" + std::to_string(port.literal()) + "\" asks for " +
                     std::to_string(count) + " of " + std::to_string(m.children) + " children");
    }
}

// num_cycles / num_attempts: -1 for no limit.
InputPort<std::int64_t> cycle_limit(Making& m, const char* attribute) {
    InputPort<std::int64_t> limit = m.ports.input<std::int64_t>(attribute);
    if (limit.is_literal() && limit.literal() < -1) {
        m.ports.fail("attribute " + std::string(attribute) + "=\"" + std::to_string(limit.literal()) +
                     "\" must be -1 (no limit) or a count >= 0");
    }
    return limit;
}

InputPort<std::int64_t> milliseconds(Making& m, const char* attribute) {
    InputPort<std::int64_t> msec = m.ports.input<std::int64_t>(attribute);
    if (msec.is_literal() && msec.literal() < 0) {
        m.ports.fail("attribute " + std::string(attribute) + "=\"" + std::to_string(msec.literal()) +
                     "\" must be a number of milliseconds >= 0");
    }
    return msec;
}

void check_children(Making& m, std::size_t wanted, const std::string& what) {
    if (m.children != wanted) {
        m.ports.fail("takes exactly " + std::to_string(wanted) + " children (" + what + "), has " +
                     std::to_string(m.children));
    }
}

Builtin ordered(NodeStatus proceed, OrderedComposite::Mode mode) {
    return {ChildRule::AT_LEAST_ONE,
            [proceed, mode](Making& m) { return std::make_unique<OrderedComposite>(m.name, m.type, proceed, mode); }};
}

Builtin reactive(NodeStatus proceed) {
    return {ChildRule::AT_LEAST_ONE,
            [proceed](Making& m) { return std::make_unique<ReactiveComposite>(m.name, m.type, proceed); }};
}

Builtin switch_node(std::size_t cases) {
    return {ChildRule::AT_LEAST_ONE, [cases](Making& m) -> std::unique_ptr<Node> {
                check_children(m, cases + 1, std::to_string(cases) + " cases and the default");
                // Without `variable` the default child runs; a case left out never matches.
                auto variable = m.ports.optional_input<std::string>("variable");
                std::vector<std::optional<InputPort<std::string>>> values;
                for (std::size_t i = 1; i <= cases; ++i) {
                    values.push_back(m.ports.optional_input<std::string>("case_" + std::to_string(i)));
                }
                return std::make_unique<SwitchNode>(m.name, m.type, std::move(variable), std::move(values),
                                                    &m.ports.enums());
            }};
}

Builtin mapping(NodeStatus on_success, NodeStatus on_failure) {
    return {ChildRule::ONE, [on_success, on_failure](Making& m) {
                return std::make_unique<ResultMappingNode>(m.name, m.type, on_success, on_failure);
            }};
}

Builtin entry_updated(NodeStatus if_not_updated) {
    return {ChildRule::ONE, [if_not_updated](Making& m) {
                return std::make_unique<EntryUpdatedNode>(m.name, m.type, m.ports.entry("entry"), if_not_updated);
            }};
}

Builtin loop(LoopNode::Element element) {
    return {ChildRule::ONE, [element](Making& m) -> std::unique_ptr<Node> {
                const std::optional<std::string> queue = m.ports.text("queue");
                if (!queue) {
                    m.ports.fail("missing attribute queue");
                }
                InputPort<NodeStatus> if_empty = m.ports.input<NodeStatus>("if_empty", NodeStatus::SUCCESS);
                EntryPtr value = m.ports.output("value");
                if (const std::optional<std::string> key = port_key("queue", *queue)) {
                    if (key->empty()) {
                        m.ports.fail("port queue=\"{}\" names no blackboard key");
                    }
                    return std::make_unique<LoopNode>(m.name, m.type, element, m.ports.scope().entry(*key), *key,
                                                      std::move(if_empty), std::move(value));
                }
                std::deque<script::Value> literal;
                std::string error;
                if (!LoopNode::parse_queue(element, *queue, literal, error)) {
                    m.ports.fail("attribute queue=" + in_quotes(*queue) + ": " + error);
                }
                return std::make_unique<LoopNode>(m.name, m.type, element, std::move(literal), std::move(if_empty),
                                                  std::move(value));
            }};
}

std::unique_ptr<Node> make_set_blackboard(Making& m) {
    const std::optional<std::string> value = m.ports.text("value");
    const std::optional<std::string> output_key = m.ports.text("output_key");
    if (!value) {
        m.ports.fail("missing attribute value");
    }
    if (!output_key) {
        m.ports.fail("missing attribute output_key");
    }
    const std::string key = port_key("output_key", *output_key).value_or(*output_key);
    if (key.empty()) {
        m.ports.fail("output_key names no blackboard key");
    }
    BlackboardScope& scope = m.ports.scope();
    const std::optional<std::string> source = port_key("value", *value);
    if (!source) {
        return std::make_unique<SetBlackboardNode>(m.name, scope.entry(key), key, *value);
    }
    if (source->empty()) {
        m.ports.fail("value=\"{}\" names no blackboard key");
    }
    return std::make_unique<SetBlackboardNode>(m.name, scope.entry(key), key, scope.entry(*source), *source);
}

const std::unordered_map<std::string, Builtin>& builtins() {
    using Mode = OrderedComposite::Mode;
    static const std::unordered_map<std::string, Builtin> table = {
        // Controls.
        {"Sequence", ordered(S, Mode::PLAIN)},
        {"AsyncSequence", ordered(S, Mode::ASYNC)},
        {"SequenceWithMemory", ordered(S, Mode::MEMORY)},
        {"Fallback", ordered(F, Mode::PLAIN)},
        {"AsyncFallback", ordered(F, Mode::ASYNC)},
        {"ReactiveSequence", reactive(S)},
        {"ReactiveFallback", reactive(F)},
        {"Parallel",
         {ChildRule::AT_LEAST_ONE,
          [](Making& m) -> std::unique_ptr<Node> {
              InputPort<std::int64_t> success = m.ports.input<std::int64_t>("success_count", -1);
              InputPort<std::int64_t> failure = m.ports.input<std::int64_t>("failure_count", 1);
              check_count(m, success, "success_count", 1);
              check_count(m, failure, "failure_count", 1);
              return std::make_unique<ParallelNode>(m.name, std::move(success), std::move(failure));
          }}},
        {"ParallelAll",
         {ChildRule::AT_LEAST_ONE,
          [](Making& m) -> std::unique_ptr<Node> {
              InputPort<std::int64_t> max_failures = m.ports.input<std::int64_t>("max_failures", 1);
              check_count(m, max_failures, "max_failures", 0);
              return std::make_unique<ParallelAllNode>(m.name, std::move(max_failures));
          }}},
        {"IfThenElse", {ChildRule::TWO_OR_THREE, [](Making& m) { return std::make_unique<IfThenElseNode>(m.name); }}},
        {"WhileDoElse", {ChildRule::TWO_OR_THREE, [](Making& m) { return std::make_unique<WhileDoElseNode>(m.name); }}},
        {"TryCatch",
         {ChildRule::AT_LEAST_ONE,
          [](Making& m) -> std::unique_ptr<Node> {
              if (m.children < 2) {
                  m.ports.fail("takes at least 2 children (the last one catches), has " + std::to_string(m.children));
              }
              return std::make_unique<TryCatchNode>(m.name, m.ports.input<bool>("catch_on_halt", false));
          }}},
        {"Switch2", switch_node(2)},
        {"Switch3", switch_node(3)},
        {"Switch4", switch_node(4)},
        {"Switch5", switch_node(5)},
        {"Switch6", switch_node(6)},
        // Decorators.
        {"Inverter", mapping(F, S)},
        {"ForceSuccess", mapping(S, S)},
        {"ForceFailure", mapping(F, F)},
        {"Repeat",
         {ChildRule::ONE,
          [](Making& m) {
              return std::make_unique<LoopingDecorator>(m.name, m.type, cycle_limit(m, "num_cycles"), S);
          }}},
        {"RetryUntilSuccessful",
         {ChildRule::ONE,
          [](Making& m) {
              return std::make_unique<LoopingDecorator>(m.name, m.type, cycle_limit(m, "num_attempts"), F);
          }}},
        {"KeepRunningUntilFailure",
         {ChildRule::ONE, [](Making& m) { return std::make_unique<KeepRunningUntilFailureNode>(m.name); }}},
        {"Timeout",
         {ChildRule::ONE, [](Making& m) { return std::make_unique<TimeoutNode>(m.name, milliseconds(m, "msec")); }}},
        {"Delay",
         {ChildRule::ONE,
          [](Making& m) { return std::make_unique<DelayNode>(m.name, milliseconds(m, "delay_msec")); }}},
        {"RunOnce",
         {ChildRule::ONE,
          [](Making& m) { return std::make_unique<RunOnceNode>(m.name, m.ports.input<bool>("then_skip", true)); }}},
        {"Precondition",
         {ChildRule::ONE,
          [](Making& m) -> std::unique_ptr<Node> {
              script::Program condition = m.ports.script("if");
              InputPort<NodeStatus> otherwise = m.ports.input<NodeStatus>("else", F);
              return std::make_unique<PreconditionNode>(m.name, std::move(condition), std::move(otherwise));
          }}},
        {"SkipUnlessUpdated", entry_updated(NodeStatus::SKIPPED)},
        {"WaitValueUpdate", entry_updated(NodeStatus::RUNNING)},
        {"LoopInt", loop(LoopNode::Element::INT)},
        {"LoopBool", loop(LoopNode::Element::BOOL)},
        {"LoopDouble", loop(LoopNode::Element::DOUBLE)},
        {"LoopString", loop(LoopNode::Element::STRING)},
        // Leaves.
        {"AlwaysSuccess",
         {ChildRule::NONE, [](Making& m) { return std::make_unique<ConstantNode>(m.name, m.type, S); }}},
        {"AlwaysFailure",
         {ChildRule::NONE, [](Making& m) { return std::make_unique<ConstantNode>(m.name, m.type, F); }}},
        {"Script",
         {ChildRule::NONE, [](Making& m) { return std::make_unique<ScriptNode>(m.name, m.ports.script("code")); }}},
        {"ScriptCondition",
         {ChildRule::NONE,
          [](Making& m) { return std::make_unique<ScriptConditionNode>(m.name, m.ports.script("code")); }}},
        {"SetBlackboard", {ChildRule::NONE, make_set_blackboard}},
        {"UnsetBlackboard",
         {ChildRule::NONE,
          [](Making& m) { return std::make_unique<UnsetBlackboardNode>(m.name, m.ports.entry("key")); }}},
        {"Sleep",
         {ChildRule::NONE,
          [](Making& m) { return std::make_unique<SleepNode>(m.name, m.ports.input<std::int64_t>("msec")); }}},
        {"WasEntryUpdated",
         {ChildRule::NONE,
          [](Making& m) { return std::make_unique<WasEntryUpdatedNode>(m.name, m.ports.entry("entry")); }}},
    };
    return table;
}

}  // namespace

std::unique_ptr<Node> make_builtin_node(const XmlDocument& xml, XmlElement element, ElementAttributes& attributes,
                                        const std::string& name, std::size_t child_count, BlackboardScope& scope,
                                        const script::EnumTable& enums, ChildRule& rule, bool substitute) {
    const std::string type = element.name();
    const auto found = builtins().find(type);
    if (found == builtins().end()) {
        return nullptr;
    }
    rule = found->second.rule;
    if (rule == ChildRule::AT_LEAST_ONE || rule == ChildRule::TWO_OR_THREE) {
        xml.check_child_count(element, child_count, rule);  // before counts are checked against it
    }
    BuiltinAttributes ports(xml, element, attributes, scope, enums);
    Making making{ports, name, type, child_count};
    std::unique_ptr<Node> node = found->second.make(making);
    if (!substitute) {
        xml.reject_unclaimed(element, attributes, ports.accepted());
    }
    return node;
}

}  // namespace kestrun::core
