#include "builtin_nodes.hpp"

#include <optional>

#include "control_nodes.hpp"
#include "decorator_nodes.hpp"
#include "leaf_nodes.hpp"

namespace kestrun_core {

namespace {

// num_cycles / num_attempts: required, -1 for no limit.
long long cycle_count(const XmlDocument& xml, XmlElement element, ElementAttributes& attributes,
                      const std::string& attribute) {
  const std::optional<std::string> text = attributes.take(attribute);
  if (!text) {
    xml.fail(element, "missing attribute " + attribute);
  }
  const long long value = xml.integer(element, attribute, *text);
  if (value < -1) {
    xml.fail(element, "attribute " + attribute + "=\"" + *text + "\" must be -1 (no limit) or a count >= 0");
  }
  return value;
}

// A Parallel count, resolved against the number of children: negative counts
// are taken from the end, so -1 means all of them.
std::size_t parallel_threshold(const XmlDocument& xml, XmlElement element, const std::string& attribute,
                               long long value, std::size_t children) {
  const long long count = static_cast<long long>(children);
  const long long resolved = value < 0 ? count + 1 + value : value;
  if (resolved < 1 || resolved > count) {
    xml.fail(element, "attribute " + attribute + "=\"" + std::to_string(value) + "\" asks for " +
                          std::to_string(resolved) + " of " + std::to_string(count) + " children");
  }
  return static_cast<std::size_t>(resolved);
}

std::unique_ptr<Node> make_parallel(const XmlDocument& xml, XmlElement element, ElementAttributes& attributes,
                                    const std::string& name, std::size_t children) {
  xml.check_child_count(element, children, ChildRule::AT_LEAST_ONE);  // before counts are checked against it
  const std::optional<std::string> success_text = attributes.take("success_count");
  const std::optional<std::string> failure_text = attributes.take("failure_count");
  const long long success_count = success_text ? xml.integer(element, "success_count", *success_text) : -1;
  const long long failure_count = failure_text ? xml.integer(element, "failure_count", *failure_text) : 1;
  return std::make_unique<ParallelNode>(name, parallel_threshold(xml, element, "success_count", success_count, children),
                                        parallel_threshold(xml, element, "failure_count", failure_count, children),
                                        success_count < 0, children);
}

std::unique_ptr<Node> make_set_blackboard(const XmlDocument& xml, XmlElement element,
                                          ElementAttributes& attributes, const std::string& name,
                                          BlackboardScope& scope) {
  const std::optional<std::string> value = attributes.take("value");
  const std::optional<std::string> output_key = attributes.take("output_key");
  if (!value) {
    xml.fail(element, "missing attribute value");
  }
  if (!output_key) {
    xml.fail(element, "missing attribute output_key");
  }
  const std::string key = is_reference(*output_key) ? reference_key(*output_key) : *output_key;
  if (key.empty()) {
    xml.fail(element, "output_key names no blackboard key");
  }
  if (!is_reference(*value)) {
    return std::make_unique<SetBlackboardNode>(name, scope.entry(key), *value);
  }
  const std::string source = reference_key(*value);
  if (source.empty()) {
    xml.fail(element, "value=\"{}\" names no blackboard key");
  }
  return std::make_unique<SetBlackboardNode>(name, scope.entry(key), scope.entry(source), source);
}

}  // namespace

std::unique_ptr<Node> make_builtin_node(const XmlDocument& xml, XmlElement element, ElementAttributes& attributes,
                                        const std::string& name, std::size_t child_count, BlackboardScope& scope,
                                        ChildRule& rule) {
  const std::string type = element.name();
  std::unique_ptr<Node> node;
  std::string accepted = "name";
  rule = ChildRule::ONE;  // the decorators; the other kinds say otherwise
  if (type == "Sequence" || type == "SequenceWithMemory" || type == "Fallback") {
    rule = ChildRule::AT_LEAST_ONE;
    node = std::make_unique<OrderedComposite>(
        name, type, type == "Fallback" ? NodeStatus::FAILURE : NodeStatus::SUCCESS, type == "SequenceWithMemory");
  } else if (type == "ReactiveSequence" || type == "ReactiveFallback") {
    rule = ChildRule::AT_LEAST_ONE;
    node = std::make_unique<ReactiveComposite>(
        name, type, type == "ReactiveFallback" ? NodeStatus::FAILURE : NodeStatus::SUCCESS);
  } else if (type == "Parallel") {
    rule = ChildRule::AT_LEAST_ONE;
    accepted = "name, success_count, failure_count";
    node = make_parallel(xml, element, attributes, name, child_count);
  } else if (type == "IfThenElse") {
    rule = ChildRule::TWO_OR_THREE;
    node = std::make_unique<IfThenElseNode>(name);
  } else if (type == "WhileDoElse") {
    rule = ChildRule::TWO_OR_THREE;
    node = std::make_unique<WhileDoElseNode>(name);
  } else if (type == "Inverter") {
    node = std::make_unique<ResultMappingNode>(name, type, NodeStatus::FAILURE, NodeStatus::SUCCESS);
  } else if (type == "ForceSuccess") {
    node = std::make_unique<ResultMappingNode>(name, type, NodeStatus::SUCCESS, NodeStatus::SUCCESS);
  } else if (type == "ForceFailure") {
    node = std::make_unique<ResultMappingNode>(name, type, NodeStatus::FAILURE, NodeStatus::FAILURE);
  } else if (type == "Repeat") {
    accepted = "name, num_cycles";
    node = std::make_unique<RepeatNode>(name, cycle_count(xml, element, attributes, "num_cycles"));
  } else if (type == "RetryUntilSuccessful") {
    accepted = "name, num_attempts";
    node = std::make_unique<RetryNode>(name, cycle_count(xml, element, attributes, "num_attempts"));
  } else if (type == "KeepRunningUntilFailure") {
    node = std::make_unique<KeepRunningUntilFailureNode>(name);
  } else if (type == "AlwaysSuccess" || type == "AlwaysFailure") {
    rule = ChildRule::NONE;
    node = std::make_unique<ConstantNode>(name, type,
                                          type == "AlwaysSuccess" ? NodeStatus::SUCCESS : NodeStatus::FAILURE);
  } else if (type == "SetBlackboard") {
    rule = ChildRule::NONE;
    accepted = "name, value, output_key";
    node = make_set_blackboard(xml, element, attributes, name, scope);
  } else {
    return nullptr;
  }
  xml.reject_unclaimed(element, attributes, accepted);
  return node;
}

}  // namespace kestrun_core
