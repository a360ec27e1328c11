#pragma once

#include <deque>
#include <string>

#include "nodes/blackboard.hpp"
#include "nodes/decorator_nodes.hpp"
#include "nodes/port_values.hpp"
#include "script/value.hpp"

namespace kestrun::core {

// LoopInt, LoopBool, LoopDouble, LoopString: while the queue has elements, takes
// the first one out, writes it to `value` and ticks the child, returning RUNNING
// after each element (FAILURE as soon as the child fails); `if_empty` (default
// SUCCESS) once the queue is empty. The queue is a literal "1;2;3", parsed when the
// tree loads and copied afresh each time the node starts, or a blackboard entry:
// a Python list or collections.deque is consumed in place, as BehaviorTree.CPP
// consumes its shared queue; a ';'-separated string is read when the node starts.
class LoopNode : public DecoratorNode {
public:
    enum class Element { INT, BOOL, DOUBLE, STRING };

    // Splits and converts a ';'-separated queue; false (with `error`) for an element
    // that is not of the loop's type.
    static bool parse_queue(Element element, const std::string& text, std::deque<script::Value>& queue,
                            std::string& error);

    LoopNode(std::string name, std::string type, Element element, std::deque<script::Value> literal,
             InputPort<NodeStatus> if_empty, EntryPtr value);
    LoopNode(std::string name, std::string type, Element element, EntryPtr queue, std::string queue_key,
             InputPort<NodeStatus> if_empty, EntryPtr value);

    bool needs_python() const override { return queue_entry_ != nullptr; }

protected:
    NodeStatus on_tick() override;
    void on_reset() override;

private:
    bool take_next();
    bool take_from_python();
    void write_value(const script::Value& value);

    const Element element_;
    std::deque<script::Value> literal_;
    EntryPtr queue_entry_;
    std::string queue_key_;
    InputPort<NodeStatus> if_empty_;
    EntryPtr value_;
    std::deque<script::Value> current_;
    bool from_python_ = false;
    bool child_running_ = false;
};

}  // namespace kestrun::core
