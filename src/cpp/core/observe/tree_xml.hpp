#pragma once

#include <optional>
#include <string>
#include <vector>

#include "nodes/written_node.hpp"
#include "trace/observation.hpp"

namespace kestrun::core {

class ActionRegistry;

// A node type as <TreeNodesModel> describes it.
struct NodeModel {
    struct Port {
        enum class Direction { INPUT, OUTPUT, INOUT } direction;
        std::string name;
        std::string type;
        std::optional<std::string> default_text;
        std::string description;
    };
    NodeKind kind;
    std::string id;
    std::vector<Port> ports;
};

// Every built-in node type (SubTree included) and every action of `registry`, by ID.
std::vector<NodeModel> node_models(const ActionRegistry& registry);

// The loaded tree as BehaviorTree.CPP's WriteTreeToXML(tree, add_metadata=true,
// add_builtin_models=true) writes it: one <BehaviorTree ID _fullpath> per use of a
// tree (the main one first), each node with name and _uid (a SubTree node with ID,
// _fullpath and _uid) and its attributes as written, then <TreeNodesModel>.
std::string write_tree_xml(const std::string& main_tree_id, const std::vector<TreeObservation::NodeInfo>& nodes,
                           const std::vector<WrittenNode>& written, const std::vector<NodeModel>& models);

}  // namespace kestrun::core
