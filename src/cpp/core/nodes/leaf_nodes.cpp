#include "nodes/leaf_nodes.hpp"

#include <stdexcept>

#include "nodes/entry_values.hpp"
#include "nodes/port_values.hpp"

namespace kestrun::core {

NodeStatus SetBlackboardNode::on_tick() {
    if (source_) {
        // The tick holds the GIL: this node needs_python.
        if (!is_written(*source_)) {
            throw std::runtime_error("SetBlackboard '" + name() + "': value reads blackboard key '" + source_key_ +
                                     "', which was never written");
        }
        copy_entry(*destination_, *source_);
        return NodeStatus::SUCCESS;
    }
    const script::Value& current = destination_->cell.value;
    const script::Value text = script::Value::string(literal_);
    bool converted = true;
    script::Value value = text;
    if (current.is_bool()) {
        bool b = false;
        converted = port_value(text, b);
        value = script::Value::boolean(b);
    } else if (current.is_int()) {
        std::int64_t i = 0;
        converted = port_value(text, i);
        value = script::Value::integer(i);
    } else if (current.is_double()) {
        double d = 0;
        converted = port_value(text, d);
        value = script::Value::real(d);
    }
    if (!converted) {
        throw std::runtime_error(describe() + ": cannot store '" + literal_ + "' in blackboard key '" +
                                 destination_key_ + "', which holds " + script::kind_name(current.kind()) + " " +
                                 script::describe(current));
    }
    destination_->cell.set(std::move(value));
    return NodeStatus::SUCCESS;
}

NodeStatus WasEntryUpdatedNode::on_tick() {
    const script::Cell& cell = entry_->cell;
    if (cell.value.empty() || cell.version == seen_) {
        return NodeStatus::FAILURE;
    }
    seen_ = cell.version;
    return NodeStatus::SUCCESS;
}

}  // namespace kestrun::core
