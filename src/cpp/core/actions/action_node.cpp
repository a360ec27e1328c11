#include "actions/action_node.hpp"

#include <stdexcept>

#include "actions/action_calls.hpp"
#include "actions/awaited_actions.hpp"
#include "actions/port_types.hpp"
#include "load_error.hpp"  // clip, TreeLoadError
#include "nodes/entry_values.hpp"
#include "python_names.hpp"
#include "pyutil/finalizing.hpp"

namespace kestrun::core {

// ---- TreeNodeHandle

ActionNode& TreeNodeHandle::node() const {
    if (node_ == nullptr) {
        throw std::runtime_error("node '" + name_ + "' belongs to a tree that is no longer loaded");
    }
    return *node_;
}

py::object TreeNodeHandle::get_input(const std::string& port) const { return node().input(port); }

py::object TreeNodeHandle::get_input_object(const std::string& port) const { return node().input_object(port); }

py::object TreeNodeHandle::get_input_string(const std::string& port) const { return node().input_string(port); }

void TreeNodeHandle::set_output(const std::string& port, py::object value) const {
    node().set_output(port, std::move(value));
}

NodeStatus TreeNodeHandle::status() const { return node().status(); }

// ---- ActionNode

ActionNode::ActionNode(std::string name, ActionBehaviorPtr behavior, std::vector<PortBinding> bindings)
    : Node(std::move(name), behavior->id),
      behavior_(std::move(behavior)),
      bindings_(std::move(bindings)),
      statuses_(StatusObjects::get()) {}

void ActionNode::make_python_objects() {
    for (PortBinding& binding : bindings_) {
        if (binding.kind == PortBinding::Kind::LITERAL) {
            const bool given_object = binding.from_default && binding.port->default_object;
            binding.literal = given_object ? binding.port->default_object : py::str(binding.text);
            binding.typed = typed_literal_of(binding, given_object);
        }
    }
    handle_object_ = py::cast(TreeNodeHandle(name()), py::return_value_policy::move);
    handle_ = handle_object_.cast<TreeNodeHandle*>();
    handle_->attach(this);
}

py::object ActionNode::typed_literal_of(const PortBinding& binding, bool given_object) const {
    const PortDescriptor& port = *binding.port;
    if (port.type == PortType::OBJECT) {
        return binding.literal;
    }
    py::object typed;
    try {
        typed = typed_literal(port, binding.text, given_object ? port.default_object : py::object());
    } catch (py::error_already_set& error) {
        // A registered type's converter refused it: a load error, caused by the converter's own.
        const py::object load_error = py::module_::import("kestrun._core").attr("TreeLoadError");
        py::raise_from(error, load_error.ptr(), (binding.location + conversion_failure(port, binding.text)).c_str());
        throw py::error_already_set();
    }
    if (!typed) {  // the loader and the registration check the built-in types: not reached
        throw TreeLoadError(binding.location + conversion_failure(port, binding.text));
    }
    return typed;
}

ActionNode::~ActionNode() {
    if (handle_ != nullptr) {
        handle_->detach();
    }
    // A tree dropped while an action awaits: its task is cancelled, not waited for (its
    // TreeNode calls raise from now on). Destroyed with the GIL held, as every node is.
    if (awaited_ && !pyutil::interpreter_finalizing()) {
        try {
            cancel_awaited(awaited_, false);
        } catch (py::error_already_set& error) {
            error.discard_as_unraisable(handle_object_);
        }
    }
}

void ActionNode::attach(TickContext& context) {
    Node::attach(context);
    handle_->set_wake_up(context.wake_up());
}

const PortBinding* ActionNode::find_binding(const std::string& port) const {
    for (const PortBinding& binding : bindings_) {
        if (binding.port->name == port) {
            return &binding;
        }
    }
    return nullptr;
}

const PortBinding& ActionNode::input_binding(const std::string& port) const {
    const PortBinding* binding = find_binding(port);
    if (binding == nullptr) {
        throw std::runtime_error(describe() + ": '" + port + "' is not a declared port");
    }
    if (binding->port->direction != PortDirection::INPUT) {
        throw std::runtime_error(describe() + ": port '" + port + "' is an output port, not an input");
    }
    if (binding->kind == PortBinding::Kind::UNSET) {
        throw std::runtime_error(describe() + ": input port '" + port + "' is not set in the tree description");
    }
    return *binding;
}

py::object ActionNode::read(const PortBinding& binding) const {
    if (binding.kind == PortBinding::Kind::LITERAL) {
        return binding.literal;
    }
    py::object value = python_value(*binding.entry);
    if (!value) {
        throw std::runtime_error(describe() + ": input port '" + binding.port->name + "' reads blackboard key '" +
                                 binding.text + "', which was never written");
    }
    return value;
}

py::object ActionNode::input(const std::string& port) const {
    const PortBinding& binding = input_binding(port);
    if (binding.kind == PortBinding::Kind::LITERAL) {
        return binding.typed;
    }
    const py::object value = read(binding);
    const PortDescriptor& declared = *binding.port;
    const auto failure = [&] {
        return describe() + ": input port '" + declared.name + "' reads blackboard key '" + binding.text +
               "', which holds " + clip(py::repr(value).cast<std::string>(), 80) + " (" + type_name_of(value) +
               "), not convertible to " + declared.type_name;
    };
    py::object typed;
    try {
        typed = typed_value(declared, value);
    } catch (py::error_already_set& error) {
        py::raise_from(error, PyExc_RuntimeError, failure().c_str());
        throw py::error_already_set();
    }
    if (!typed) {
        throw std::runtime_error(failure());
    }
    return typed;
}

py::object ActionNode::input_object(const std::string& port) const { return read(input_binding(port)); }

py::object ActionNode::input_string(const std::string& port) const {
    py::object value = read(input_binding(port));
    if (PyUnicode_Check(value.ptr())) {
        return value;
    }
    return py::str(value);
}

void ActionNode::set_output(const std::string& port, py::object value) {
    const PortBinding* binding = find_binding(port);
    if (binding == nullptr || binding->port->direction != PortDirection::OUTPUT) {
        throw std::runtime_error(describe() + ": '" + port + "' is not declared as an output port");
    }
    switch (binding->kind) {
        case PortBinding::Kind::UNSET:
            throw std::runtime_error(describe() + ": output port '" + port + "' is not set in the tree description");
        case PortBinding::Kind::LITERAL:
            throw std::runtime_error(describe() + ": output port '" + port + "' is set to the literal '" +
                                     clip(binding->text) + "', not to a {key} blackboard reference");
        case PortBinding::Kind::REFERENCE:
            store_python(*binding->entry, std::move(value));
            break;
    }
}

NodeStatus ActionNode::checked_status(const py::object& result, const char* what) const {
    NodeStatus status = NodeStatus::IDLE;
    if (!statuses_.from_python(result, status)) {
        throw py::type_error(describe() + ": " + what + " returned " + type_name_of(result) +
                             ", expected a NodeStatus member");
    }
    if (status == NodeStatus::IDLE) {
        throw std::runtime_error(describe() + ": " + what +
                                 " returned NodeStatus.IDLE; an action must return "
                                 "RUNNING, SUCCESS, FAILURE or SKIPPED");
    }
    if (status == NodeStatus::RUNNING) {
        context().poll_again();  // only ticking it again tells when it is done
    }
    return status;
}

NodeStatus ActionNode::on_tick() {
    // The tick holds the GIL: this node needs_python.
    if (awaited_) {
        if (!awaited_finished(awaited_)) {
            return NodeStatus::RUNNING;  // its end wakes the tree: nothing to poll
        }
        const py::object awaited = std::move(awaited_);
        awaited_ = py::object();
        return checked_status(awaited_outcome(awaited), "the awaitable of its tick functor");
    }
    // One positional argument, without building an argument tuple.
    PyObject* raw = call(behavior_->functor.ptr());
    if (raw == nullptr) {
        throw py::error_already_set();  // carries the functor's own exception object
    }
    const auto result = py::reinterpret_steal<py::object>(raw);
    NodeStatus status = NodeStatus::IDLE;
    if (statuses_.from_python(result, status) && status != NodeStatus::IDLE) {
        if (status == NodeStatus::RUNNING) {
            context().poll_again();  // only ticking it again tells when it is done
        }
        return status;
    }
    if (is_awaitable(result)) {
        awaited_ = start_awaiting(result, handle_object_.attr("emitWakeUpSignal"));
        return NodeStatus::RUNNING;
    }
    return checked_status(result, "tick functor");
}

PyObject* ActionNode::call_wrapped(PyObject* functor) const {
    // Held for the call: the wrapper may be replaced meanwhile (the call lets the GIL go).
    const std::shared_ptr<ActionCallWrapper> wrapper = observation().action_calls();
    if (!wrapper) {
        return PyObject_CallOneArg(functor, handle_object_.ptr());
    }
    return wrapper->call(uid(), functor, handle_object_.ptr());
}

void ActionNode::stop_awaiting(bool wait) {
    if (awaited_) {
        const py::object awaited = std::move(awaited_);
        awaited_ = py::object();
        cancel_awaited(awaited, wait);
    }
}

void ActionNode::on_halt() {
    stop_awaiting(true);  // the halt hook then sees the task ended
    if (behavior_->halt) {
        PyObject* raw = call(behavior_->halt.ptr());
        if (raw == nullptr) {
            throw py::error_already_set();
        }
        py::reinterpret_steal<py::object>(raw);  // what halt returns means nothing
    }
}

void ActionNode::on_reset() {
    stop_awaiting(false);
    Node::on_reset();
}

}  // namespace kestrun::core
