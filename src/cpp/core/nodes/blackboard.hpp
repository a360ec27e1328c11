#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>

#include "script/cell.hpp"

namespace kestrun::core {

namespace py = pybind11;

// One blackboard slot. The value is the Python object itself (never a copy);
// a null handle means the key was never written. Touch `value` only with the GIL.
// Entries are made while a tree loads, without the GIL: whatever is added here
// must be constructible and destructible without touching Python.
// [core-nodes] `cell` is the same value as scripts and native nodes see it; read and
// write the two together through entry_values.hpp, which keeps them in step.
struct BlackboardEntry {
    py::object value;
    script::Cell cell;
};

using EntryPtr = std::shared_ptr<BlackboardEntry>;

// How one <SubTree> element maps the keys of the tree it expands. Made once per
// element and shared by every expansion of it, so a use carrying a thousand
// remappings costs nothing per expansion beyond the keys the subtree really uses.
struct Remapping {
    struct Target {
        bool literal = false;
        std::string text;  // the parent's key, or the literal
    };
    std::unordered_map<std::string, Target> keys;
    bool autoremap = false;  // every other key (except "_private" ones) is the parent's own
};

// A literal given to a subtree key: the entry, and the text it is set to.
struct LiteralInput {
    EntryPtr entry;
    const std::string* text;  // owned by the Remapping, which its SubTreeNode keeps
};

// The keys of one tree instance (the main tree, or one use of a SubTree).
// Every key a node can reach is known when the tree is loaded, so nodes resolve
// their keys to entries once, there, and the tick path never looks a key up.
// A key written "@key" is the root blackboard's "key", from any depth.
class BlackboardScope {
public:
    BlackboardScope() : root_(this) {}
    // A subtree's scope: `literals` (owned by the SubTreeNode) collects the entries
    // that `remapping` sets to literals, once each, as the subtree first uses them.
    BlackboardScope(BlackboardScope& parent, std::shared_ptr<const Remapping> remapping,
                    std::vector<LiteralInput>* literals)
        : parent_(&parent), root_(parent.root_), remapping_(std::move(remapping)), literals_(literals) {}
    BlackboardScope(const BlackboardScope&) = delete;
    BlackboardScope& operator=(const BlackboardScope&) = delete;

    // The entry for `key`, made (unwritten) on first use: remapped to the
    // parent's entry, or to a literal, or local to this scope.
    EntryPtr entry(const std::string& key);
    // The entry a port names as {key}: it exists from now on, written or not.
    EntryPtr port_entry(const std::string& key);
    // Null when this scope has no such key yet.
    EntryPtr find(const std::string& key) const;

    // Keys in the order they were first used, for listing the blackboard stably.
    const std::vector<std::string>& keys() const { return keys_; }
    // The entries this scope holds itself (a literal remapping included), in that
    // order: what BehaviorTree.CPP keeps in this blackboard, not in its parent's.
    std::vector<std::pair<std::string, EntryPtr>> own_entries() const;

private:
    EntryPtr resolve(const std::string& key);

    BlackboardScope* parent_ = nullptr;
    BlackboardScope* root_;
    std::shared_ptr<const Remapping> remapping_;
    std::vector<LiteralInput>* literals_ = nullptr;
    std::unordered_map<std::string, EntryPtr> entries_;
    std::vector<std::string> keys_;
};

}  // namespace kestrun::core
