#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>

#include "actions/action_behavior.hpp"
#include "load/substitution_rules.hpp"
#include "load_error.hpp"
#include "nodes/tree.hpp"

namespace kestrun::core {

// Deep enough for any hand-written tree, shallow enough that ticking, halting
// and loading (all recursive) stay far from the end of a thread's stack.
constexpr int kMaxNestingDepth = 256;
// Subtrees are expanded per use, so a few levels of repeated SubTree uses can
// multiply into millions of nodes; refuse that instead of exhausting memory.
constexpr std::size_t kMaxNodeCount = 1000000;

// Builds the tree a BehaviorTree.CPP format 4 description describes, in time
// linear in the size of the expanded tree. Touches no Python object, so call
// it with the GIL let go; then hand the result to finish_tree. Every
// BehaviorTree of the description is checked, but only the main one (and what
// it uses) becomes the returned tree. `file` is the description's own file,
// empty for a text (relative includes then resolve against the working
// directory). `registry` and `rules` (nodes of the main tree that a rule matches are
// made as it says) must not change meanwhile.
std::unique_ptr<Tree> build_tree(const std::string& text, const std::filesystem::path& file,
                                 const ActionRegistry& registry, const SubstitutionRules& rules);

// With the GIL held: makes the Python objects of every node of a built tree.
void finish_tree(Tree& tree);

}  // namespace kestrun::core
