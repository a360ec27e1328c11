#pragma once

#include <cstdint>
#include <string>

#include "nodes/blackboard.hpp"
#include "nodes/node.hpp"
#include "script/value.hpp"

namespace kestrun::core {

// AlwaysSuccess and AlwaysFailure.
class ConstantNode : public Node {
public:
    ConstantNode(std::string name, std::string type, NodeStatus result)
        : Node(std::move(name), std::move(type)), result_(result) {}

protected:
    NodeStatus on_tick() override { return result_; }

private:
    const NodeStatus result_;
};

// Writes `value` to the entry of `output_key`: either a literal, or for `{key}`
// the value of that entry — the very Python object, where it holds one. A literal
// written to an entry that holds a number becomes that kind of number, as
// BehaviorTree.CPP converts a string for a typed entry.
class SetBlackboardNode : public Node {
public:
    // A literal value.
    SetBlackboardNode(std::string name, EntryPtr destination, std::string destination_key, std::string literal)
        : Node(std::move(name), "SetBlackboard"),
          destination_(std::move(destination)),
          destination_key_(std::move(destination_key)),
          literal_(std::move(literal)) {}
    // A copy of another entry.
    SetBlackboardNode(std::string name, EntryPtr destination, std::string destination_key, EntryPtr source,
                      std::string source_key)
        : Node(std::move(name), "SetBlackboard"),
          destination_(std::move(destination)),
          destination_key_(std::move(destination_key)),
          source_(std::move(source)),
          source_key_(std::move(source_key)) {}

    // Only a copy may carry a Python object.
    bool needs_python() const override { return source_ != nullptr; }

protected:
    NodeStatus on_tick() override;

private:
    EntryPtr destination_;
    std::string destination_key_;
    EntryPtr source_;  // null for a literal
    std::string source_key_;
    std::string literal_;
};

// Forgets the entry of `key`: Python reads None, and scripts see it unwritten.
class UnsetBlackboardNode : public Node {
public:
    UnsetBlackboardNode(std::string name, EntryPtr entry)
        : Node(std::move(name), "UnsetBlackboard"), entry_(std::move(entry)) {}

protected:
    NodeStatus on_tick() override {
        entry_->cell.clear();
        return NodeStatus::SUCCESS;
    }

private:
    EntryPtr entry_;
};

// SUCCESS when the entry was written since this node last looked, else FAILURE.
class WasEntryUpdatedNode : public Node {
public:
    WasEntryUpdatedNode(std::string name, EntryPtr entry)
        : Node(std::move(name), "WasEntryUpdated"), entry_(std::move(entry)) {}

protected:
    NodeStatus on_tick() override;
    void on_reset() override { seen_ = 0; }

private:
    EntryPtr entry_;
    std::uint64_t seen_ = 0;
};

}  // namespace kestrun::core
