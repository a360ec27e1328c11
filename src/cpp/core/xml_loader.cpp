#include "xml_loader.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "action_node.hpp"
#include "builtin_nodes.hpp"
#include "subtree_node.hpp"
#include "xml_document.hpp"

namespace kestrun_core {

namespace {

// Turns the trees of one document into nodes: the main tree for keeps, the
// others only to check them. SubTrees are expanded per use, each use with a
// blackboard scope of its own.
class TreeBuilder {
 public:
  TreeBuilder(const std::string& text, const ActionRegistry& registry) : xml_(text), registry_(registry) {}

  std::unique_ptr<Tree> build();

 private:
  void index_trees();
  Node* expand_tree(Tree& tree, const std::string& tree_id, BlackboardScope& scope, int depth);
  Node* build_node(Tree& tree, XmlElement element, BlackboardScope& scope, int depth);
  std::unique_ptr<Node> make_action(XmlElement element, ElementAttributes& attributes, const std::string& name,
                                    const ActionBehaviorPtr& behavior, BlackboardScope& scope) const;
  Node* build_subtree(Tree& tree, XmlElement element, ElementAttributes& attributes, const std::string& name,
                      BlackboardScope& scope, int depth, std::size_t slot);

  XmlDocument xml_;
  const ActionRegistry& registry_;
  std::vector<std::string> tree_ids_;  // document order, the main tree first
  std::unordered_map<std::string, XmlElement> tree_by_id_;
  std::vector<std::string> expanding_;  // the chain of trees being built, for cycle detection
  std::set<std::string> reached_;
  std::size_t node_count_ = 0;
};

void TreeBuilder::index_trees() {
  const XmlElement root = xml_.root();
  ElementAttributes attributes = xml_.attributes(root);
  const std::optional<std::string> format = attributes.take("BTCPP_format");
  if (!format) {
    xml_.fail(root, "missing attribute BTCPP_format=\"4\"");
  }
  if (*format != "4") {
    xml_.fail(root, "BTCPP_format is \"" + *format + "\"; only format 4 is supported");
  }
  const std::optional<std::string> main_tree = attributes.take("main_tree_to_execute");
  xml_.reject_unclaimed(root, attributes, "BTCPP_format, main_tree_to_execute");
  xml_.reject_text(root);

  for (XmlElement child : xml_.child_elements(root)) {
    const std::string element = child.name();
    if (element == "TreeNodesModel") {
      continue;  // editor metadata (Groot); nothing to run
    }
    if (element != "BehaviorTree") {
      xml_.fail(child, "unknown element under <root> (expected <BehaviorTree> or <TreeNodesModel>)");
    }
    ElementAttributes tree_attributes = xml_.attributes(child);
    const std::optional<std::string> id = tree_attributes.take("ID");
    if (!id || id->empty()) {
      xml_.fail(child, "missing attribute ID");
    }
    xml_.reject_unclaimed(child, tree_attributes, "ID");
    if (!tree_by_id_.emplace(*id, child).second) {
      xml_.fail(child, "a second <BehaviorTree> with ID \"" + *id + "\"");
    }
    tree_ids_.push_back(*id);
  }
  if (tree_ids_.empty()) {
    xml_.fail(root, "no <BehaviorTree> element");
  }
  if (main_tree) {
    const auto main = std::find(tree_ids_.begin(), tree_ids_.end(), *main_tree);
    if (main == tree_ids_.end()) {
      xml_.fail(root, "main_tree_to_execute=\"" + *main_tree + "\" names no <BehaviorTree>");
    }
    std::rotate(tree_ids_.begin(), main, main + 1);
  }
}

Node* TreeBuilder::expand_tree(Tree& tree, const std::string& tree_id, BlackboardScope& scope, int depth) {
  const XmlElement behavior_tree = tree_by_id_.at(tree_id);
  xml_.reject_text(behavior_tree);
  const std::vector<XmlElement> roots = xml_.child_elements(behavior_tree);
  if (roots.size() != 1) {
    xml_.fail(behavior_tree,
              "a <BehaviorTree> holds exactly one root node, this one has " + std::to_string(roots.size()));
  }
  reached_.insert(tree_id);
  expanding_.push_back(tree_id);
  Node* root = build_node(tree, roots.front(), scope, depth);
  expanding_.pop_back();
  return root;
}

Node* TreeBuilder::build_node(Tree& tree, XmlElement element, BlackboardScope& scope, int depth) {
  if (depth > kMaxNestingDepth) {
    xml_.fail(element, "nesting deeper than " + std::to_string(kMaxNestingDepth) + " levels");
  }
  if (++node_count_ > kMaxNodeCount) {
    xml_.fail(element, "the tree grows beyond " + std::to_string(kMaxNodeCount) + " nodes");
  }
  xml_.reject_text(element);
  const std::string element_name = element.name();
  ElementAttributes attributes = xml_.attributes(element);
  const std::string name = attributes.take("name").value_or(element_name);
  const std::vector<XmlElement> children = xml_.child_elements(element);

  // Reserve this node's place before its children are built, so tree.nodes stays in pre-order.
  const std::size_t slot = tree.nodes.size();
  tree.nodes.emplace_back();

  if (element_name == "SubTree") {
    return build_subtree(tree, element, attributes, name, scope, depth, slot);
  }
  ChildRule rule = ChildRule::NONE;
  std::unique_ptr<Node> node = make_builtin_node(xml_, element, attributes, name, children.size(), scope, rule);
  if (!node) {
    if (is_builtin_element(element_name)) {
      xml_.fail(element, "is a structural element, not a node");
    }
    const ActionBehaviorPtr behavior = registry_.find(element_name);
    if (!behavior) {
      xml_.fail(element, "unknown element (neither a built-in node nor a registered action)");
    }
    node = make_action(element, attributes, name, behavior, scope);
    rule = ChildRule::NONE;
  }
  xml_.check_child_count(element, children.size(), rule);

  Node* built = node.get();
  tree.nodes[slot] = std::move(node);
  for (XmlElement child : children) {
    built->add_child(build_node(tree, child, scope, depth + 1));
  }
  return built;
}

std::unique_ptr<Node> TreeBuilder::make_action(XmlElement element, ElementAttributes& attributes,
                                               const std::string& name, const ActionBehaviorPtr& behavior,
                                               BlackboardScope& scope) const {
  std::vector<PortBinding> bindings;
  std::string accepted = "name";
  for (const PortDescriptor& port : behavior->ports) {
    accepted += ", " + port.name;
    PortBinding binding;
    binding.port = &port;
    if (const std::optional<std::string> value = attributes.take(port.name)) {
      if (is_reference(*value)) {
        binding.kind = PortBinding::Kind::REFERENCE;
        binding.text = reference_key(*value);
        if (binding.text.empty()) {
          xml_.fail(element, "port " + port.name + "=\"{}\" names no blackboard key");
        }
        binding.entry = scope.entry(binding.text);
      } else {
        binding.kind = PortBinding::Kind::LITERAL;
        binding.text = *value;
        binding.literal = py::str(*value);
      }
    }
    bindings.push_back(std::move(binding));
  }
  xml_.reject_unclaimed(element, attributes, accepted);
  return std::make_unique<ActionNode>(name, behavior, std::move(bindings));
}

Node* TreeBuilder::build_subtree(Tree& tree, XmlElement element, ElementAttributes& attributes,
                                 const std::string& name, BlackboardScope& scope, int depth, std::size_t slot) {
  xml_.check_child_count(element, xml_.child_elements(element).size(), ChildRule::NONE);
  const std::optional<std::string> id = attributes.take("ID");
  if (!id) {
    xml_.fail(element, "missing attribute ID");
  }
  if (tree_by_id_.count(*id) == 0) {
    xml_.fail(element, "ID=\"" + *id + "\" names no <BehaviorTree>");
  }
  if (std::find(expanding_.begin(), expanding_.end(), *id) != expanding_.end()) {
    std::string chain;
    for (const std::string& link : expanding_) {
      chain += link + " -> ";
    }
    xml_.fail(element, "subtree cycle: " + chain + *id);
  }
  bool autoremap = false;
  if (const std::optional<std::string> flag = attributes.take("_autoremap")) {
    if (*flag == "true" || *flag == "1") {
      autoremap = true;
    } else if (*flag != "false" && *flag != "0") {
      xml_.fail(element, "attribute _autoremap=\"" + *flag + "\" is not true or false");
    }
  }

  BlackboardScope child_scope(&scope, autoremap);
  std::vector<SubTreeNode::LiteralInput> literal_inputs;
  // Every other attribute remaps one key of the subtree.
  for (auto& attribute : attributes.items()) {
    if (attribute.claimed) {
      continue;
    }
    if (attribute.name.front() == '_') {
      xml_.fail(element, "attribute '" + attribute.name + "' is not supported (of the '_' attributes only _autoremap is)");
    }
    attribute.claimed = true;
    if (is_reference(attribute.value)) {
      const std::string parent_key = reference_key(attribute.value);
      if (parent_key.empty()) {
        xml_.fail(element, "remapping " + attribute.name + "=\"{}\" names no blackboard key");
      }
      child_scope.link(attribute.name, scope.entry(parent_key));
    } else {
      auto entry = std::make_shared<BlackboardEntry>();
      child_scope.link(attribute.name, entry);
      literal_inputs.emplace_back(entry, py::str(attribute.value));
    }
  }

  auto node = std::make_unique<SubTreeNode>(name, std::move(literal_inputs));
  Node* built = node.get();
  tree.nodes[slot] = std::move(node);
  built->add_child(expand_tree(tree, *id, child_scope, depth + 1));
  return built;
}

std::unique_ptr<Tree> TreeBuilder::build() {
  index_trees();
  auto tree = std::make_unique<Tree>();
  tree->main_tree_id = tree_ids_.front();
  expand_tree(*tree, tree->main_tree_id, tree->blackboard, 1);
  // Trees the main one never uses are built once and thrown away, so that a
  // mistake in them is reported now rather than when someone starts using them.
  for (const std::string& id : tree_ids_) {
    if (reached_.count(id) == 0) {
      Tree scratch;
      expand_tree(scratch, id, scratch.blackboard, 1);
    }
  }
  return tree;
}

}  // namespace

std::unique_ptr<Tree> load_tree(const std::string& text, const ActionRegistry& registry) {
  return TreeBuilder(text, registry).build();
}

}  // namespace kestrun_core
