#include "load/tree_library.hpp"

#include <algorithm>
#include <iterator>
#include <system_error>

#include "load/description_file.hpp"
#include "names.hpp"

namespace kestrun::core {

namespace fs = std::filesystem;

TreeLibrary::TreeLibrary(const std::string& text, const fs::path& file, IsNodeId is_node_id)
    : is_node_id_(std::move(is_node_id)) {
    std::error_code error;
    const fs::path folder = file.empty() ? fs::current_path(error) : fs::absolute(file, error).parent_path();
    if (!file.empty()) {
        chain_.push_back(fs::weakly_canonical(file, error));
    }
    load(std::make_unique<XmlDocument>(text), folder, true);
}

const SubTreeModel* TreeLibrary::model(const std::string& id) const {
    auto found = models_.find(id);
    return found == models_.end() ? nullptr : &found->second;
}

void TreeLibrary::load(std::unique_ptr<XmlDocument> owned, const fs::path& folder, bool first) {
    const XmlDocument& document = *owned;
    documents_.push_back(std::move(owned));
    const XmlElement root = document.root();
    ElementAttributes attributes = document.attributes(root);
    const std::optional<std::string> format = attributes.take("BTCPP_format");
    if (!format) {
        document.fail(root, "missing attribute BTCPP_format=\"4\"");
    }
    if (*format != "4") {
        document.fail(root, "BTCPP_format is " + in_quotes(*format) + "; only format 4 is supported");
    }
    const std::optional<std::string> main_tree = attributes.take("main_tree_to_execute");
    document.reject_unclaimed(root, attributes, "BTCPP_format, main_tree_to_execute");
    document.reject_text(root);

    const std::vector<XmlElement> children = document.child_elements(root);
    // Included trees come first, as BehaviorTree.CPP registers them.
    for (XmlElement child : children) {
        if (std::string(child.name()) == "include") {
            include(document, child, folder);
        }
    }
    bool models_seen = false;
    for (XmlElement child : children) {
        const std::string element = child.name();
        if (element == "BehaviorTree") {
            add_tree(document, child, children.size());
        } else if (element == "TreeNodesModel") {
            if (models_seen) {
                document.fail(child, "a second <TreeNodesModel>; a description has at most one");
            }
            models_seen = true;
            add_models(document, child);
        } else if (element != "include") {
            document.fail(child,
                          "unknown element under <root> (expected <BehaviorTree>, <include> or <TreeNodesModel>)");
        }
    }
    if (first) {
        choose_main_tree(document, main_tree);
    }
}

void TreeLibrary::include(const XmlDocument& document, XmlElement element, const fs::path& folder) {
    ElementAttributes attributes = document.attributes(element);
    const std::optional<std::string> path = attributes.take("path");
    if (attributes.take("ros_pkg")) {
        document.fail(element, "attribute ros_pkg needs ROS packages, which this core does not know");
    }
    document.reject_unclaimed(element, attributes, "path");
    document.reject_text(element);
    document.check_child_count(element, document.child_elements(element).size(), ChildRule::NONE);
    if (!path || path->empty()) {
        document.fail(element, "missing attribute path");
    }
    std::error_code error;
    fs::path target = fs::u8path(*path);
    if (target.is_relative()) {
        target = folder / target;
    }
    const fs::path canonical = fs::weakly_canonical(target, error);
    const fs::path& identity = error ? target : canonical;
    if (std::find(chain_.begin(), chain_.end(), identity) != chain_.end()) {
        std::string cycle;
        for (const fs::path& link : chain_) {
            cycle += link.u8string() + " -> ";
        }
        document.fail(element, "include cycle: " + clip(cycle + identity.u8string(), 2000));
    }
    if (std::find(loaded_.begin(), loaded_.end(), identity) != loaded_.end()) {
        return;  // included before: its trees are known already
    }
    if (static_cast<int>(chain_.size()) >= kMaxIncludeDepth) {
        document.fail(element, "includes nested deeper than " + std::to_string(kMaxIncludeDepth) + " files");
    }
    DescriptionFile contents = read_description_file(target);
    if (!contents.error.empty()) {
        document.fail(element, "cannot read " + in_quotes(target.u8string()) + ": " + contents.error);
    }
    chain_.push_back(identity);
    load(std::make_unique<XmlDocument>(contents.text, identity.u8string()), identity.parent_path(), false);
    chain_.pop_back();
    loaded_.push_back(identity);
}

void TreeLibrary::add_tree(const XmlDocument& document, XmlElement element, std::size_t siblings) {
    ElementAttributes attributes = document.attributes(element);
    std::string id = attributes.take("ID").value_or("");
    document.reject_unclaimed(element, attributes, "ID");
    if (id.empty()) {
        // As in BehaviorTree.CPP: only a tree alone under its <root> may go without an ID.
        if (siblings > 1) {
            document.fail(element, "missing attribute ID (needed when <root> holds more than this tree)");
        }
        id = "BehaviorTree_" + std::to_string(unnamed_trees_++);
    }
    if (const std::string problem = tree_id_problem(id); !problem.empty()) {
        document.fail(element, "ID " + in_quotes(id) + " cannot name a tree: " + problem);
    }
    if (is_node_id_(id)) {
        document.fail(element, "ID " + in_quotes(id) + " is the ID of a node; a tree needs an ID of its own");
    }
    if (!trees_.emplace(id, TreeDefinition{&document, element}).second) {
        document.fail(element, "a second <BehaviorTree> with ID " + in_quotes(id));
    }
    ids_.push_back(id);
}

void TreeLibrary::add_models(const XmlDocument& document, XmlElement element) {
    // Models of other node kinds are editor metadata (Groot): nothing to check or run.
    for (XmlElement model : document.child_elements(element)) {
        if (std::string(model.name()) != "SubTree") {
            continue;
        }
        ElementAttributes attributes = document.attributes(model);
        const std::optional<std::string> id = attributes.take("ID");
        if (!id || id->empty()) {
            document.fail(model, "missing attribute ID");
        }
        SubTreeModel& ports = models_[*id];
        for (XmlElement port : document.child_elements(model)) {
            const std::string kind = port.name();
            if (kind != "input_port" && kind != "output_port" && kind != "inout_port") {
                continue;
            }
            ElementAttributes port_attributes = document.attributes(port);
            const std::optional<std::string> name = port_attributes.take("name");
            if (!name || name->empty()) {
                document.fail(port, "missing attribute name");
            }
            if (!is_port_name(*name)) {
                document.fail(port, "name=" + in_quotes(*name) +
                                        " is no port name (a letter first, no space or any of < > & \" ' / \\ : * ? | "
                                        "., not name or ID)");
            }
            ports[*name] = port_attributes.take("default");
        }
    }
}

void TreeLibrary::choose_main_tree(const XmlDocument& first, std::optional<std::string> named) {
    const XmlElement root = first.root();
    if (named) {
        if (trees_.count(*named) == 0) {
            first.fail(root, "main_tree_to_execute=" + in_quotes(*named) + " names no <BehaviorTree>");
        }
        main_tree_ = *named;
        return;
    }
    if (ids_.empty()) {
        first.fail(root, "no <BehaviorTree>");
    }
    if (ids_.size() > 1) {
        first.fail(root, std::to_string(ids_.size()) +
                             " <BehaviorTree> elements and no main_tree_to_execute to say which one runs");
    }
    main_tree_ = ids_.front();
}

}  // namespace kestrun::core
