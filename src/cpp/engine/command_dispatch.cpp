// Serving one command on a tree's worker: the command table.
#include "engine_methods.hpp"
#include "engine_ops.hpp"
#include "messages.hpp"
#include "name_equality.hpp"
#include "tree_record.hpp"
#include "tree_state.hpp"

namespace kestrun::engine {
namespace {

// params.get(key, fallback), with a plain dict read directly.
pyutil::Ref read_param(PyObject* params, PyObject* key, PyObject* fallback, RuntimeData& rt) {
    if (PyDict_CheckExact(params)) {
        PyObject* value = PyDict_GetItemWithError(params, key);
        if (!value && PyErr_Occurred()) return {};
        return pyutil::Ref::borrow(value ? value : fallback);
    }
    return pyutil::call_method(params, rt.names.get.get(), key, fallback);
}

bool store(PyObject* result, PyObject* kind, PyObject* tree_id, PyObject* value) {
    pyutil::Ref triple = pyutil::Ref::steal(PyTuple_Pack(3, kind, tree_id, value));
    return triple && slot_set(result, triple.get());
}

// The command's params, read only by the commands that take some: a missing map is a
// new empty one.
class Params {
public:
    Params(RuntimeData& rt, PyObject* command) : rt_(rt), command_(command) {}
    // params.get(key, fallback); null with an error set when reading fails.
    pyutil::Ref get(PyObject* key, PyObject* fallback) {
        if (!params_) {
            PyObject* params = PyDict_GetItemWithError(command_, rt_.names.params.get());
            if (!params && PyErr_Occurred()) return {};
            params_ = params ? pyutil::Ref::borrow(params) : pyutil::Ref::steal(PyDict_New());
            if (!params_) return {};
        }
        return read_param(params_.get(), key, fallback, rt_);
    }

private:
    RuntimeData& rt_;
    PyObject* command_;
    pyutil::Ref params_;
};

// Compares the type with each command of the table in turn and serves the first equal
// one; false with an error set when reading, the engine or storing fails.
bool dispatch(RuntimeData& rt, const CoreEngineByName& engine, PyObject* type, Params& params, PyObject* tree_id,
              PyObject* result) {
    const Names& n = rt.names;
    auto is = [&](const pyutil::Ref& name) -> int { return equals_name(type, name.get()); };
    auto served = [&](const pyutil::Ref& kind, pyutil::Ref value) {
        return value && store(result, kind.get(), tree_id, value.get());
    };
    int eq;
    if ((eq = is(n.cmd_tick_once))) return eq > 0 && served(n.cmd_tick_once, engine.tick_once());
    if ((eq = is(n.cmd_get_status))) return eq > 0 && served(n.cmd_get_status, engine.get_tree_status());
    if ((eq = is(n.cmd_tick_until_failure)))
        return eq > 0 && served(n.cmd_tick_until_failure, engine.tick_until_failure());
    if ((eq = is(n.cmd_tick_until_success)))
        return eq > 0 && served(n.cmd_tick_until_success, engine.tick_until_success());
    if ((eq = is(n.cmd_tick_n_times))) {
        if (eq < 0) return false;
        pyutil::Ref count = params.get(n.n.get(), n.one.get());
        return count && served(n.cmd_tick_n_times, engine.tick_n_times(count.get()));
    }
    if ((eq = is(n.cmd_get_blackboard_data))) {
        if (eq < 0) return false;
        pyutil::Ref key = params.get(n.key.get(), Py_None);
        return key && served(n.cmd_get_blackboard_data, engine.get_blackboard_data(key.get()));
    }
    if ((eq = is(n.cmd_set_blackboard_data))) {
        if (eq < 0) return false;
        pyutil::Ref key = params.get(n.key.get(), Py_None);
        pyutil::Ref value = key ? params.get(n.value.get(), Py_None) : pyutil::Ref();
        if (!value || !engine.set_blackboard_data(key.get(), value.get())) return false;
        return store(result, n.cmd_set_blackboard_data.get(), tree_id, Py_None);
    }
    if ((eq = is(n.cmd_get_all_blackboard_data)))
        return eq > 0 && served(n.cmd_get_all_blackboard_data, engine.get_all_blackboard_data());
    if ((eq = is(n.cmd_reset))) {
        if (eq < 0 || !engine.reset_tree()) return false;
        return store(result, n.cmd_reset.get(), tree_id, Py_None);
    }
    pyutil::Ref message = compose(Msg::unknown_command, {type});
    return message && log(rt, Level::error, message.get()) && store(result, n.error.get(), tree_id, message.get());
}

}  // namespace

PyObject* known_command(const Names& n, PyObject* type) noexcept {
    if (!PyUnicode_CheckExact(type)) return nullptr;
    const pyutil::Ref* const commands[] = {
        &n.cmd_tick_once,    &n.cmd_get_status,          &n.cmd_tick_until_failure,  &n.cmd_tick_until_success,
        &n.cmd_tick_n_times, &n.cmd_get_blackboard_data, &n.cmd_set_blackboard_data, &n.cmd_get_all_blackboard_data,
        &n.cmd_reset};
    for (const pyutil::Ref* known : commands)
        if (type == known->get()) return type;
    // Not one of the interned names: compared as text (no Python code runs for a str).
    for (const pyutil::Ref* known : commands)
        if (PyUnicode_Compare(type, known->get()) == 0) return known->get();
    return nullptr;
}

bool process_command(RuntimeData& rt, PyObject* engine, PyObject* command, PyObject* tree_id, PyObject* result,
                     PyObject* known) {
    // One of our command names is served under our own interned copy, which no action
    // can take away while it runs; any other value is held for the error message.
    pyutil::Ref type_ref;
    if (!known) {
        PyObject* type = PyDict_GetItemWithError(command, rt.names.type.get());
        if (!type && PyErr_Occurred()) return false;
        known = type ? known_command(rt.names, type) : nullptr;
        if (!known) type_ref = pyutil::Ref::borrow(type ? type : Py_None);
    }
    PyObject* served_type = known ? known : type_ref.get();
    Params params(rt, command);

    const CoreEngineByName tree_engine(engine, rt.core);
    if (dispatch(rt, tree_engine, served_type, params, tree_id, result)) return true;
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return false;  // interrupts and exits go on to the worker

    const pyutil::CaughtError caught = pyutil::CaughtError::take();
    pyutil::Ref message = compose(Msg::command_error, {served_type, caught.value_or_none()});
    if (!message || !log(rt, Level::error, message.get())) return false;
    pyutil::Ref triple = pyutil::Ref::steal(PyTuple_Pack(3, rt.names.error.get(), tree_id, message.get()));
    if (!triple || !slot_set(result, triple.get())) return false;
    // On a tree's worker, the error goes beside the triple to whoever takes it.
    if (TreeState* here = tree_served_here(rt)) keep_cause(*here, triple.get(), caught);
    return true;
}

PyObject* m_process_command(RuntimeData& rt, PyObject* const* a) {
    if (!check_arg(a[2], "command", Kind::dict) || !check_arg(a[3], "tree_id", Kind::str) ||
        !check_arg(a[4], "result", Kind::list))
        return nullptr;
    if (!process_command(rt, a[1], a[2], a[3], a[4])) return nullptr;
    Py_RETURN_NONE;
}

}  // namespace kestrun::engine
