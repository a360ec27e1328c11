#pragma once

#include <memory>
#include <string>

#include "action_behavior.hpp"
#include "tree.hpp"
#include "xml_document.hpp"  // TreeLoadError

namespace kestrun_core {

// Deep enough for any hand-written tree, shallow enough that ticking, halting
// and loading (all recursive) stay far from the end of a thread's stack.
constexpr int kMaxNestingDepth = 256;
// Subtrees are expanded per use, so a few levels of repeated SubTree uses can
// multiply into millions of nodes; refuse that instead of exhausting memory.
constexpr std::size_t kMaxNodeCount = 1000000;

// Loads a BehaviorTree.CPP format 4 description. Needs the GIL (it makes the
// Python objects the nodes will use). Every BehaviorTree in the text is checked,
// but only the main one (and what it uses) becomes the returned tree.
std::unique_ptr<Tree> load_tree(const std::string& text, const ActionRegistry& registry);

}  // namespace kestrun_core
