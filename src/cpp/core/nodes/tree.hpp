#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <pybind11/pybind11.h>

#include "nodes/blackboard.hpp"
#include "nodes/node.hpp"
#include "nodes/written_node.hpp"
#include "tick_context.hpp"
#include "trace/observation.hpp"

namespace kestrun::core {

// A loaded tree. Destroy it with the GIL held: its nodes and entries own Python objects.
struct Tree {
    Tree() = default;
    Tree(const Tree&) = delete;
    Tree& operator=(const Tree&) = delete;
    ~Tree() {
        if (observation) {
            observation->mark_stopped();
        }
    }

    std::string main_tree_id;
    BlackboardScope blackboard;                // the main tree's own keys
    std::vector<std::unique_ptr<Node>> nodes;  // depth-first pre-order; nodes[0] is the root
    std::vector<WrittenNode> written;          // how each node was written, in the same order
    // Each node's full path, in the same order: the uses of subtrees it lies in, then its
    // name attribute, else its ID and "::" and its uid ("mysub/Sequence::5").
    std::vector<std::string> paths;
    // Whether any node needs Python, found out on the first tick (see SequentialEngine).
    std::optional<bool> runs_python;
    // What the nodes share while ticking; made (and handed to every node) before the first tick.
    std::unique_ptr<TickContext> context;
    // The blackboard of each use of a subtree, in the order the uses were made, and the
    // entries it holds itself. Observers read them, named as BehaviorTree.CPP names a
    // subtree instance: the use it lies in (`outer`: 0 for the main tree, else 1 + its
    // place here), "/", its own part.
    struct SubtreeBoard {
        std::size_t outer;
        std::string part;
        std::vector<std::pair<std::string, EntryPtr>> entries;
    };
    std::vector<SubtreeBoard> subtree_boards;
    // What observers read of it, from any thread; null for a tree built only to be checked.
    std::shared_ptr<TreeObservation> observation;
    // The Python strings get_tree_status reports, made on its first call: (tree name,
    // (node name, node type) per node). A status read then allocates only containers.
    pybind11::object status_names;

    Node& root() const { return *nodes.front(); }
};

}  // namespace kestrun::core
