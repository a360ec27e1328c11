#include "nodes/loop_nodes.hpp"

#include <stdexcept>

#include "nodes/entry_values.hpp"
#include "python_names.hpp"
#include "tick_context.hpp"

namespace kestrun::core {

namespace {

const char* element_name(LoopNode::Element element) {
    switch (element) {
        case LoopNode::Element::INT:
            return "an integer";
        case LoopNode::Element::BOOL:
            return "a boolean";
        case LoopNode::Element::DOUBLE:
            return "a number";
        case LoopNode::Element::STRING:
            return "a string";
    }
    return "?";
}

// An element as the loop's type, from a native value (a Python element's twin).
bool as_element(LoopNode::Element element, const script::Value& value, script::Value& out) {
    switch (element) {
        case LoopNode::Element::INT: {
            std::int64_t i = 0;
            if (value.is_bool() || !port_value(value, i) || value.is_string()) {
                return false;
            }
            out = script::Value::integer(i);
            return true;
        }
        case LoopNode::Element::DOUBLE:
            if (!value.is_int() && !value.is_double()) {
                return false;
            }
            out = script::Value::real(value.number());
            return true;
        case LoopNode::Element::BOOL:
            if (!value.is_bool()) {
                return false;
            }
            out = value;
            return true;
        case LoopNode::Element::STRING:
            if (!value.is_string()) {
                return false;
            }
            out = value;
            return true;
    }
    return false;
}

}  // namespace

bool LoopNode::parse_queue(Element element, const std::string& text, std::deque<script::Value>& queue,
                           std::string& error) {
    queue.clear();
    if (text.empty()) {
        return true;
    }
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find(';', start);
        const std::string part = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        script::Value value;
        bool ok = true;
        switch (element) {
            case Element::STRING:
                value = script::Value::string(part);
                break;
            case Element::BOOL: {
                bool b = false;
                ok = port_value(script::Value::string(part), b);
                value = script::Value::boolean(b);
                break;
            }
            case Element::INT: {
                std::int64_t i = 0;
                script::Value number;
                ok = script::parse_number(part, number) && number.is_int() && port_value(number, i);
                value = script::Value::integer(i);
                break;
            }
            case Element::DOUBLE: {
                double d = 0;
                ok = port_value(script::Value::string(part), d);
                value = script::Value::real(d);
                break;
            }
        }
        if (!ok) {
            error = "element '" + part + "' is not " + element_name(element);
            return false;
        }
        queue.push_back(std::move(value));
        if (end == std::string::npos) {
            return true;
        }
        start = end + 1;
    }
}

LoopNode::LoopNode(std::string name, std::string type, Element element, std::deque<script::Value> literal,
                   InputPort<NodeStatus> if_empty, EntryPtr value)
    : DecoratorNode(std::move(name), std::move(type)),
      element_(element),
      literal_(std::move(literal)),
      if_empty_(std::move(if_empty)),
      value_(std::move(value)) {}

LoopNode::LoopNode(std::string name, std::string type, Element element, EntryPtr queue, std::string queue_key,
                   InputPort<NodeStatus> if_empty, EntryPtr value)
    : DecoratorNode(std::move(name), std::move(type)),
      element_(element),
      queue_entry_(std::move(queue)),
      queue_key_(std::move(queue_key)),
      if_empty_(std::move(if_empty)),
      value_(std::move(value)) {}

void LoopNode::write_value(const script::Value& value) {
    if (value_) {
        value_->cell.set(value);
    }
}

bool LoopNode::take_from_python() {
    // The tree holds the GIL: this node needs_python when its queue is an entry.
    py::object queue = python_value(*queue_entry_);
    if (!queue) {
        throw std::runtime_error(describe() + ": port queue reads blackboard key '" + queue_key_ +
                                 "', which was never written");
    }
    py::object element;
    if (PyList_Check(queue.ptr())) {
        if (PyList_GET_SIZE(queue.ptr()) == 0) {
            return false;
        }
        element = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(queue.ptr(), 0));
        if (PyList_SetSlice(queue.ptr(), 0, 1, nullptr) != 0) {
            throw py::error_already_set();
        }
    } else if (py::hasattr(queue, "popleft") && py::hasattr(queue, "__len__")) {
        if (py::len(queue) == 0) {
            return false;
        }
        element = queue.attr("popleft")();
    } else {
        throw std::runtime_error(describe() + ": port queue reads blackboard key '" + queue_key_ + "', which holds " +
                                 type_name_of(queue) +
                                 "; expected a list, a collections.deque or a ';'-separated string");
    }
    script::Value converted;
    const script::Value twin = native_of(element);
    if (!as_element(element_, twin, converted)) {
        throw std::runtime_error(describe() + ": queue element " + std::string(py::repr(element)) + " is not " +
                                 element_name(element_));
    }
    if (value_) {
        if (converted == twin) {
            store_python(*value_, element);  // the element itself
        } else {
            value_->cell.set(converted);
        }
    }
    return true;
}

bool LoopNode::take_next() {
    if (queue_entry_ && from_python_) {
        return take_from_python();
    }
    if (current_.empty()) {
        return false;
    }
    write_value(current_.front());
    current_.pop_front();
    return true;
}

NodeStatus LoopNode::on_tick() {
    if (status() == NodeStatus::IDLE) {
        child_running_ = false;
        if (!queue_entry_) {
            current_ = literal_;
        } else {
            const script::Value& held = queue_entry_->cell.value;
            from_python_ = !held.is_string();
            if (!from_python_) {
                std::string error;
                if (!parse_queue(element_, held.as_string(), current_, error)) {
                    throw std::runtime_error(describe() + ": port queue reads blackboard key '" + queue_key_ +
                                             "': " + error);
                }
            }
        }
    }
    bool taken = false;
    if (!child_running_) {
        taken = take_next();
    }
    if (!taken && !child_running_) {
        return if_empty_.get(*this, "if_empty");
    }
    if (status() == NodeStatus::IDLE) {
        set_running();
    }
    const NodeStatus result = child().tick();
    child_running_ = result == NodeStatus::RUNNING;
    if (is_completed(result)) {
        reset_child();
    }
    if (result == NodeStatus::FAILURE) {
        return result;
    }
    if (!child_running_) {
        context().poll_again();  // no wake-up: tick loops come back after their poll interval, as there
    }
    return NodeStatus::RUNNING;
}

void LoopNode::on_reset() {
    current_.clear();
    child_running_ = false;
    Node::on_reset();
}

}  // namespace kestrun::core
