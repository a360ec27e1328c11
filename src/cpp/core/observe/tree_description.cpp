#include "observe/tree_description.hpp"

#include <memory>
#include <stdexcept>
#include <utility>

namespace kestrun::core {

const std::string& TreeDescription::xml(const TreeObservation& observation) {
    std::lock_guard<std::mutex> guard(lock_);
    if (!xml_) {
        xml_ = write_tree_xml(observation.tree_id(), observation.nodes(), written_, models_);
    }
    return *xml_;
}

const std::vector<std::string>& TreeDescription::board_names(const Tree& tree) {
    std::lock_guard<std::mutex> guard(lock_);
    if (!board_names_) {
        std::vector<std::string> names;
        names.reserve(tree.subtree_boards.size());
        // Every use comes after the one it lies in.
        for (const Tree::SubtreeBoard& board : tree.subtree_boards) {
            names.push_back(board.outer == 0 ? board.part : names[board.outer - 1] + "/" + board.part);
        }
        board_names_ = std::move(names);
    }
    return *board_names_;
}

void observe_tree(Tree& tree, std::vector<NodeModel> models) {
    const std::size_t count = tree.nodes.size();
    // tree.nodes is in pre-order, so walking the tree from its root meets the nodes in
    // their places, and a node's parent is the one whose children are being walked.
    std::vector<std::uint32_t> parent(count, 0);
    struct Step {
        std::size_t index;  // in tree.nodes
        std::size_t child;  // the next child to visit
    };
    std::vector<Step> walk;
    std::size_t next = 0;
    if (count != 0) {
        walk.push_back({0, 0});
        next = 1;
    }
    while (!walk.empty()) {
        Step& step = walk.back();
        const std::vector<Node*>& children = tree.nodes[step.index]->children();
        if (step.child == children.size()) {
            walk.pop_back();
            continue;
        }
        const Node* visited = children[step.child++];
        if (next >= count || tree.nodes[next].get() != visited) {
            throw std::logic_error("observe_tree: the nodes are not in pre-order");
        }
        parent[next] = static_cast<std::uint32_t>(step.index + 1);
        walk.push_back({next, 0});
        ++next;
    }
    std::vector<TreeObservation::NodeInfo> infos;
    infos.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const Node& node = *tree.nodes[i];
        infos.push_back({static_cast<std::uint32_t>(i + 1), parent[i], &node.name(), &node.type(), node.kind()});
    }
    tree.observation = std::make_shared<TreeObservation>(tree.main_tree_id, std::move(infos));
    tree.observation->set_paths(std::move(tree.paths));
    std::vector<const std::atomic<Shown>*> slots;
    slots.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        tree.nodes[i]->observe(*tree.observation, static_cast<std::uint32_t>(i + 1));
        slots.push_back(&tree.nodes[i]->shown());
    }
    tree.observation->set_slots(std::move(slots), tree);
    tree.observation->set_description(std::make_shared<TreeDescription>(std::move(tree.written), std::move(models)));
}

}  // namespace kestrun::core
