#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "nodes/tree.hpp"
#include "nodes/written_node.hpp"
#include "observe/tree_xml.hpp"
#include "trace/observation.hpp"

namespace kestrun::core {

// What observers read of how a loaded tree was written: its XML and the names of its
// subtrees' blackboards, each made on first use (any thread; the lock keeps one copy).
class TreeDescription {
public:
    TreeDescription(std::vector<WrittenNode> written, std::vector<NodeModel> models)
        : written_(std::move(written)), models_(std::move(models)) {}

    // The tree as BehaviorTree.CPP's WriteTreeToXML writes it.
    const std::string& xml(const TreeObservation& observation);
    // In the tree's order; read them as TreeObservation::tree() says (the GIL held
    // throughout, after alive() said true).
    const std::vector<std::string>& board_names(const Tree& tree);

private:
    const std::vector<WrittenNode> written_;
    const std::vector<NodeModel> models_;
    std::mutex lock_;
    std::optional<std::string> xml_;                        // under lock_
    std::optional<std::vector<std::string>> board_names_;  // under lock_
};

// Gives every node of a freshly built tree its uid (its place in the depth-first
// pre-order, 1-based) and its slot, and makes the tree's observation with its description.
void observe_tree(Tree& tree, std::vector<NodeModel> models);

}  // namespace kestrun::core
