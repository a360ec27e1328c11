#include "load/xml_loader.hpp"

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "actions/action_node.hpp"
#include "actions/port_types.hpp"
#include "load/builtin_nodes.hpp"
#include "load/builtin_ports.hpp"  // [core-nodes] take_condition_scripts
#include "load/tree_library.hpp"
#include "load/xml_document.hpp"
#include "names.hpp"
#include "nodes/node_scripts.hpp"
#include "nodes/subtree_node.hpp"
#include "observe/tree_description.hpp"

namespace kestrun::core {

namespace {

namespace fs = std::filesystem;

// The explicit forms name the node type in their ID: <Action ID="Say"/> is <Say/>.
bool is_explicit_form(const std::string& element) {
    return element == "Action" || element == "Condition" || element == "Control" || element == "Decorator";
}

// The node kind BehaviorTree.CPP gives a built-in: how many children it takes tells
// controls, decorators and leaves apart; two leaves are conditions.
NodeKind builtin_kind(const std::string& type, ChildRule rule) {
    switch (rule) {
        case ChildRule::ONE:
            return NodeKind::DECORATOR;
        case ChildRule::AT_LEAST_ONE:
        case ChildRule::TWO_OR_THREE:
            return NodeKind::CONTROL;
        case ChildRule::NONE:
            break;
    }
    return type == "ScriptCondition" || type == "WasEntryUpdated" ? NodeKind::CONDITION : NodeKind::ACTION;
}

// What a description of the loaded tree repeats of an element: its ports as written
// (for a SubTree, its remapping and _autoremap), then its condition scripts in the
// order BehaviorTree.CPP lists them.
WrittenElement written_element(const std::string& tag, const ElementAttributes& attributes) {
    WrittenElement written;
    written.tag = tag;
    for (std::size_t i = 0; i < attributes.size(); ++i) {
        const std::string& name = attributes.at(i).name;
        if (name == "name" || name == "ID" || (name[0] == '_' && name != "_autoremap")) {
            continue;
        }
        written.attributes.emplace_back(name, attributes.at(i).value);
    }
    written.port_count = written.attributes.size();
    for (const auto& scripts : {kPreConditionAttributes, kPostConditionAttributes}) {
        for (const char* script : scripts) {
            for (std::size_t i = 0; i < attributes.size(); ++i) {
                if (attributes.at(i).name == script) {
                    written.attributes.emplace_back(script, attributes.at(i).value);
                }
            }
        }
    }
    return written;
}

std::optional<bool> boolean(const std::string& text) {
    if (text == "true" || text == "True" || text == "TRUE" || text == "1") {
        return true;
    }
    if (text == "false" || text == "False" || text == "FALSE" || text == "0") {
        return false;
    }
    return std::nullopt;
}

// What one <SubTree> element means, worked out the first time it is expanded
// and shared by all its expansions.
struct SubTreeUse {
    std::string id;
    std::string name;
    bool named = false;  // written with a name attribute
    std::shared_ptr<const Remapping> remapping;
    std::shared_ptr<const AttributeList> others;  // the '_' attributes left to the node
};

// Turns the trees of one description into nodes: the main tree for keeps, the
// others only to check them. SubTrees are expanded per use, each use with a
// blackboard scope of its own.
class TreeBuilder {
public:
    TreeBuilder(const std::string& text, const fs::path& file, const ActionRegistry& registry,
                const SubstitutionRules& rules)
        : registry_(registry), rules_(rules), library_(text, file, [&registry](const std::string& id) {
              return is_builtin_element(id) || registry.find(id) != nullptr || registry.refusal(id) != nullptr;
          }) {}

    std::unique_ptr<Tree> build();

private:
    Node* expand_tree(Tree& tree, const std::string& tree_id, BlackboardScope& scope, int depth);
    Node* build_node(Tree& tree, const XmlDocument& xml, XmlElement element, BlackboardScope& scope, int depth);
    std::unique_ptr<Node> make_action(const XmlDocument& xml, XmlElement element, ElementAttributes& attributes,
                                      const std::string& name, const ActionBehaviorPtr& behavior,
                                      BlackboardScope& scope, bool substitute = false) const;
    // The node a substitution rule puts in place of the element's (null: no rule matches).
    std::unique_ptr<Node> substituted(const XmlDocument& xml, XmlElement element, ElementAttributes& attributes,
                                      const std::string& name, const std::string& type, const std::string& path,
                                      std::size_t child_count, BlackboardScope& scope, ChildRule& rule) const;
    Node* build_subtree(Tree& tree, const XmlDocument& xml, XmlElement element, BlackboardScope& scope, int depth,
                        std::size_t slot);
    const SubTreeUse& subtree_use(const XmlDocument& xml, XmlElement element);
    Remapping::Target remapping_target(const XmlDocument& xml, XmlElement element, const std::string& key,
                                       const std::string& value) const;
    void count_node(const XmlDocument& xml, XmlElement element, int depth);
    // The element as a description of the tree repeats it, made once per element.
    template <typename Make>
    std::shared_ptr<const WrittenElement> written(XmlElement element, Make make) {
        std::shared_ptr<const WrittenElement>& known = written_[element.identity()];
        if (!known) {
            known = std::make_shared<const WrittenElement>(make());
        }
        return known;
    }

    const ActionRegistry& registry_;
    const SubstitutionRules& rules_;
    TreeLibrary library_;
    std::vector<std::string> expanding_;  // the chain of trees being built, for cycle detection
    std::unordered_set<std::string> reached_;
    std::unordered_map<const void*, SubTreeUse> subtree_uses_;
    std::unordered_map<const void*, std::shared_ptr<const WrittenElement>> written_;
    std::vector<std::size_t> boards_{0};  // the uses of subtrees being built (1 + their board), 0 the main tree
    // The full paths of those uses, each with its '/': a node's path is its name after the last.
    std::vector<std::string> prefixes_{""};
    bool substituting_ = true;  // false while checking trees the main one does not use
    std::size_t node_count_ = 0;
};

void TreeBuilder::count_node(const XmlDocument& xml, XmlElement element, int depth) {
    if (depth > kMaxNestingDepth) {
        xml.fail(element, "nesting deeper than " + std::to_string(kMaxNestingDepth) + " levels");
    }
    if (++node_count_ > kMaxNodeCount) {
        xml.fail(element, "the tree grows beyond " + std::to_string(kMaxNodeCount) + " nodes");
    }
}

Node* TreeBuilder::expand_tree(Tree& tree, const std::string& tree_id, BlackboardScope& scope, int depth) {
    const TreeDefinition& definition = library_.tree(tree_id);
    const XmlDocument& xml = *definition.document;
    xml.reject_text(definition.element);
    const std::vector<XmlElement> roots = xml.child_elements(definition.element);
    if (roots.size() != 1) {
        xml.fail(definition.element,
                 "a <BehaviorTree> holds exactly one root node, this one has " + std::to_string(roots.size()));
    }
    reached_.insert(tree_id);
    expanding_.push_back(tree_id);
    Node* root = build_node(tree, xml, roots.front(), scope, depth);
    expanding_.pop_back();
    return root;
}

Node* TreeBuilder::build_node(Tree& tree, const XmlDocument& xml, XmlElement element, BlackboardScope& scope,
                              int depth) {
    count_node(xml, element, depth);
    // Reserve this node's place before its children are built, so tree.nodes stays in pre-order.
    const std::size_t slot = tree.nodes.size();
    tree.nodes.emplace_back();
    tree.written.emplace_back();
    tree.paths.emplace_back();
    const std::string element_name = element.name();
    if (element_name == "SubTree") {
        return build_subtree(tree, xml, element, scope, depth, slot);
    }

    xml.reject_text(element);
    ElementAttributes attributes = xml.attributes(element);
    std::string type = element_name;
    if (is_explicit_form(element_name)) {
        const std::optional<std::string> id = attributes.take("ID");
        if (!id || id->empty()) {
            xml.fail(element, "missing attribute ID (the node type of an explicit <" + element_name + ">)");
        }
        if (*id == "SubTree") {
            xml.fail(element, "a subtree is written <SubTree ID=\"...\"/>");
        }
        type = *id;
    }
    const XmlElement node_element = type == element_name ? element : element.as(type);
    tree.written[slot].element = written(element, [&] { return written_element(type, attributes); });
    const std::optional<std::string> given_name = attributes.take("name");
    const std::string name = given_name.value_or(type);
    tree.paths[slot] = prefixes_.back() + (given_name ? name : type + "::" + std::to_string(slot + 1));
    const std::vector<XmlElement> children = xml.child_elements(element);

    // [core-nodes] _skipIf, _onSuccess, ...: claimed before the node claims its ports.
    std::unique_ptr<NodeScripts> scripts =
        take_condition_scripts(xml, node_element, attributes, scope, registry_.enums());
    ChildRule rule = ChildRule::NONE;
    std::unique_ptr<Node> node =
        substituted(xml, node_element, attributes, name, type, tree.paths[slot], children.size(), scope, rule);
    if (node) {
        node->set_type(type);
    } else if ((node = make_builtin_node(xml, node_element, attributes, name, children.size(), scope,
                                         registry_.enums(), rule))) {
        node->set_kind(builtin_kind(type, rule));
    } else {
        if (is_builtin_element(type)) {
            xml.fail(node_element, "is a structural element, not a node");
        }
        if (const std::string* why = registry_.refusal(type)) {
            xml.fail(node_element, "action '" + clip(type) + "' cannot be used: its registration failed: " + *why);
        }
        const ActionBehaviorPtr behavior = registry_.find(type);
        if (!behavior) {
            xml.fail(node_element, "unknown element (neither a built-in node nor a registered action)");
        }
        node = make_action(xml, node_element, attributes, name, behavior, scope);
        rule = ChildRule::NONE;
    }
    xml.check_child_count(node_element, children.size(), rule);
    if (scripts) {
        node->set_scripts(std::move(scripts));
    }

    Node* built = node.get();
    tree.nodes[slot] = std::move(node);
    for (XmlElement child : children) {
        built->add_child(build_node(tree, xml, child, scope, depth + 1));
    }
    return built;
}

std::unique_ptr<Node> TreeBuilder::make_action(const XmlDocument& xml, XmlElement element,
                                               ElementAttributes& attributes, const std::string& name,
                                               const ActionBehaviorPtr& behavior, BlackboardScope& scope,
                                               bool substitute) const {
    std::vector<PortBinding> bindings;
    std::string accepted = "name";
    for (const PortDescriptor& port : behavior->ports) {
        accepted += ", " + port.name;
        PortBinding binding;
        binding.port = &port;
        std::optional<std::string> value = attributes.take(port.name);
        if (!value && port.has_default) {
            value = port.default_text;
            binding.from_default = true;
        }
        if (value) {
            if (const std::optional<std::string> key = port_key(port.name, *value)) {
                if (key->empty()) {
                    xml.fail(element, "port " + port.name + "=\"{}\" names no blackboard key");
                }
                binding.kind = PortBinding::Kind::REFERENCE;
                binding.text = *key;
                binding.entry = scope.port_entry(*key);
            } else {
                binding.kind = PortBinding::Kind::LITERAL;
                binding.text = *value;  // made a Python object in make_python_objects
                if (const std::string problem = literal_problem(port, *value); !problem.empty()) {
                    xml.fail(element, problem);
                }
                if (converts_in_python(port)) {
                    binding.location = xml.location(element);  // for its converter's failure
                }
            }
        }
        bindings.push_back(std::move(binding));
    }
    if (!substitute) {
        xml.reject_unclaimed(element, attributes, accepted);
    }
    return std::make_unique<ActionNode>(name, behavior, std::move(bindings));
}

std::unique_ptr<Node> TreeBuilder::substituted(const XmlDocument& xml, XmlElement element,
                                               ElementAttributes& attributes, const std::string& name,
                                               const std::string& type, const std::string& path,
                                               std::size_t child_count, BlackboardScope& scope,
                                               ChildRule& rule) const {
    if (!substituting_ || rules_.empty()) {
        return nullptr;
    }
    const Substitute* substitute = rules_.match(name, type, path);
    if (substitute == nullptr) {
        return nullptr;
    }
    std::unique_ptr<Node> node;
    rule = ChildRule::NONE;
    if (const std::shared_ptr<const TestNodeSpec>& spec = substitute->test) {
        TestNode::Scripts scripts;
        const auto compiled = [&](const char* what, const std::string& text, std::optional<script::Program>& into) {
            if (!text.empty()) {
                into.emplace(compile_script(xml, element, what, text, scope, registry_.enums()));
            }
        };
        compiled("success_script", spec->success_script, scripts.success);
        compiled("failure_script", spec->failure_script, scripts.failure);
        compiled("post_script", spec->post_script, scripts.post);
        node = std::make_unique<TestNode>(name, type, spec, std::move(scripts));
        node->set_kind(NodeKind::ACTION);
    } else if (const std::string* why = registry_.refusal(substitute->id)) {
        xml.fail(element, "substituted action '" + clip(substitute->id) +
                              "' cannot be used: its registration failed: " + *why);
    } else if (const ActionBehaviorPtr behavior = registry_.find(substitute->id)) {
        node = make_action(xml, element, attributes, name, behavior, scope, true);
        node->set_kind(NodeKind::ACTION);
    } else if ((node = make_builtin_node(xml, element.as(substitute->id), attributes, name, child_count, scope,
                                         registry_.enums(), rule, true))) {
        node->set_kind(builtin_kind(substitute->id, rule));
    } else {
        xml.fail(element, "substituted node ID " + in_quotes(substitute->id) + " is not registered");
    }
    // What the replaced node was given is left unread, as its replacement may not take it.
    for (std::size_t i = 0; i < attributes.size(); ++i) {
        attributes.claim(i);
    }
    return node;
}

Remapping::Target TreeBuilder::remapping_target(const XmlDocument& xml, XmlElement element, const std::string& key,
                                                const std::string& value) const {
    if (const std::optional<std::string> parent_key = port_key(key, value)) {
        if (parent_key->empty()) {
            xml.fail(element, "remapping " + clip(key) + "=\"{}\" names no blackboard key");
        }
        return {false, *parent_key};
    }
    return {true, value};
}

const SubTreeUse& TreeBuilder::subtree_use(const XmlDocument& xml, XmlElement element) {
    if (auto known = subtree_uses_.find(element.identity()); known != subtree_uses_.end()) {
        return known->second;
    }
    xml.reject_text(element);
    xml.check_child_count(element, xml.child_elements(element).size(), ChildRule::NONE);
    ElementAttributes attributes = xml.attributes(element);
    SubTreeUse use;
    const std::optional<std::string> id = attributes.take("ID");
    if (!id) {
        xml.fail(element, "missing attribute ID");
    }
    if (!library_.has_tree(*id)) {
        xml.fail(element, "ID=" + in_quotes(*id) + " names no <BehaviorTree>");
    }
    use.id = *id;
    const std::optional<std::string> name = attributes.take("name");
    use.named = name.has_value();
    use.name = name.value_or(*id);
    auto remapping = std::make_shared<Remapping>();
    if (const std::optional<std::string> flag = attributes.take("_autoremap")) {
        const std::optional<bool> value = boolean(*flag);
        if (!value) {
            xml.fail(element, "attribute _autoremap=" + in_quotes(*flag) + " is not true or false");
        }
        remapping->autoremap = *value;
    }
    auto others = std::make_shared<AttributeList>();
    for (std::size_t i = 0; i < attributes.size(); ++i) {
        if (attributes.claimed(i)) {
            continue;
        }
        const ElementAttributes::Attribute& attribute = attributes.at(i);
        if (is_port_name(attribute.name)) {
            remapping->keys.emplace(attribute.name, remapping_target(xml, element, attribute.name, attribute.value));
        } else {
            others->items.push_back(attribute);
        }
    }
    // A <TreeNodesModel> of the subtree gives defaults, and makes its other ports mandatory.
    if (const SubTreeModel* model = library_.model(use.id); model != nullptr && !remapping->autoremap) {
        for (const auto& [port, default_value] : *model) {
            if (remapping->keys.count(port) != 0) {
                continue;
            }
            if (!default_value) {
                xml.fail(element, "port " + in_quotes(port) + " of subtree " + in_quotes(use.id) +
                                      " has no default in <TreeNodesModel> and is not remapped here");
            }
            remapping->keys.emplace(port, remapping_target(xml, element, port, *default_value));
        }
    }
    use.remapping = std::move(remapping);
    use.others = std::move(others);
    return subtree_uses_.emplace(element.identity(), std::move(use)).first->second;
}

Node* TreeBuilder::build_subtree(Tree& tree, const XmlDocument& xml, XmlElement element, BlackboardScope& scope,
                                 int depth, std::size_t slot) {
    const SubTreeUse& use = subtree_use(xml, element);
    if (std::find(expanding_.begin(), expanding_.end(), use.id) != expanding_.end()) {
        std::string chain;
        for (const std::string& link : expanding_) {
            chain += link + " -> ";
        }
        xml.fail(element, "subtree cycle: " + clip(chain + use.id, 2000));
    }
    tree.written[slot].element = written(element, [&] {
        WrittenElement made = written_element("SubTree", xml.attributes(element));
        made.subtree_id = use.id;
        made.named = use.named;
        return made;
    });
    ElementAttributes others(use.others);
    // [core-nodes] A SubTree's own conditions run in the blackboard of the tree that uses it.
    std::unique_ptr<NodeScripts> scripts = take_condition_scripts(xml, element, others, scope, registry_.enums());
    const std::string own_part = use.named ? use.name : use.id + "::" + std::to_string(slot + 1);
    tree.paths[slot] = prefixes_.back() + own_part;
    // A rule may replace the whole use: its tree is then not expanded here.
    ChildRule rule = ChildRule::NONE;
    if (std::unique_ptr<Node> node =
            substituted(xml, element, others, use.name, "SubTree", tree.paths[slot], 0, scope, rule)) {
        node->set_type("SubTree");
        if (scripts) {
            node->set_scripts(std::move(scripts));
        }
        Node* built = node.get();
        tree.nodes[slot] = std::move(node);
        return built;
    }
    if (const auto* stray = others.first_unclaimed()) {
        xml.fail(element, "attribute '" + clip(stray->name) +
                              "' is not supported (of the '_' attributes only _autoremap and the pre- and "
                              "post-conditions are)");
    }
    auto node = std::make_unique<SubTreeNode>(use.name, use.remapping);
    node->set_kind(NodeKind::SUBTREE);
    if (scripts) {
        node->set_scripts(std::move(scripts));
    }
    SubTreeNode* built = node.get();
    tree.nodes[slot] = std::move(node);
    BlackboardScope child_scope(scope, use.remapping, built->literal_inputs());
    // BehaviorTree.CPP names a use of a subtree by the uses it lies in: "outer/inner",
    // each its name attribute, else "ID::uid".
    const std::size_t board = tree.subtree_boards.size();
    tree.subtree_boards.push_back(
        {boards_.back(), use.named ? use.name : use.id + "::" + std::to_string(slot + 1), {}});
    boards_.push_back(board + 1);
    prefixes_.push_back(tree.paths[slot] + "/");
    built->add_child(expand_tree(tree, use.id, child_scope, depth + 1));
    prefixes_.pop_back();
    tree.subtree_boards[board].entries = child_scope.own_entries();
    boards_.pop_back();
    return built;
}

std::unique_ptr<Tree> TreeBuilder::build() {
    auto tree = std::make_unique<Tree>();
    tree->main_tree_id = library_.main_tree();
    expand_tree(*tree, tree->main_tree_id, tree->blackboard, 1);
    // Trees the main one never uses are built once and thrown away, so that a
    // mistake in them is reported now rather than when someone starts using them.
    substituting_ = false;
    for (const std::string& id : library_.ids()) {
        if (reached_.count(id) == 0) {
            Tree scratch;
            expand_tree(scratch, id, scratch.blackboard, 1);
        }
    }
    observe_tree(*tree, node_models(registry_));
    return tree;
}

}  // namespace

std::unique_ptr<Tree> build_tree(const std::string& text, const fs::path& file, const ActionRegistry& registry,
                                 const SubstitutionRules& rules) {
    return TreeBuilder(text, file, registry, rules).build();
}

void finish_tree(Tree& tree) {
    for (const std::unique_ptr<Node>& node : tree.nodes) {
        node->make_python_objects();
    }
}

}  // namespace kestrun::core
