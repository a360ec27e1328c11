#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "nodes/blackboard.hpp"
#include "nodes/node.hpp"
#include "script/value.hpp"

namespace kestrun::core {

// Reading a native value as the type of a built-in node's port. False when the
// value cannot be read so; `what` then names the type ("an integer").
bool port_value(const script::Value& value, std::int64_t& out);
bool port_value(const script::Value& value, double& out);
bool port_value(const script::Value& value, bool& out);
bool port_value(const script::Value& value, std::string& out);
bool port_value(const script::Value& value, NodeStatus& out);
const char* port_type_name(const std::int64_t&);
const char* port_type_name(const double&);
const char* port_type_name(const bool&);
const char* port_type_name(const std::string&);
const char* port_type_name(const NodeStatus&);

// An input port of a built-in node: a literal, read when the tree loads, or a {key},
// whose entry is read on every tick as BehaviorTree.CPP's getInput reads it.
template <typename T>
class InputPort {
public:
    InputPort() = default;
    explicit InputPort(T literal) : literal_(std::move(literal)) {}
    InputPort(EntryPtr entry, std::string key) : entry_(std::move(entry)), key_(std::move(key)) {}

    bool is_literal() const { return !entry_; }
    const T& literal() const { return literal_; }

    // The value now; a runtime error naming the node, the port and the entry when the
    // entry was never written or holds something of another type.
    T get(const Node& node, const char* port) const {
        if (!entry_) {
            return literal_;
        }
        T value{};
        if (!read(value)) {
            throw std::runtime_error(failure(node, port));
        }
        return value;
    }
    // As get(), but false instead of an error for an entry nobody wrote.
    bool get_if_written(const Node& node, const char* port, T& value) const {
        if (!entry_) {
            value = literal_;
            return true;
        }
        if (entry_->cell.value.empty()) {
            return false;
        }
        value = get(node, port);
        return true;
    }

private:
    bool read(T& value) const { return port_value(entry_->cell.value, value); }
    std::string failure(const Node& node, const char* port) const {
        const script::Value& held = entry_->cell.value;
        if (held.empty()) {
            return node.describe() + ": port " + port + " reads blackboard key '" + key_ + "', which was never written";
        }
        return node.describe() + ": port " + port + " reads blackboard key '" + key_ + "', which holds " +
               script::describe(held) + ", not " + port_type_name(T{});
    }

    T literal_{};
    EntryPtr entry_;
    std::string key_;
};

}  // namespace kestrun::core
