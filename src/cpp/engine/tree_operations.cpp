// The operations on one running tree: each checks its arguments, sends one command and
// checks what comes back.
#include "engine_methods.hpp"
#include "engine_ops.hpp"
#include "fast_paths.hpp"
#include "messages.hpp"
#include "tree_record.hpp"

namespace kestrun::engine {
namespace {

// self._send_command(tree_id, type) or, with a parameters map, (tree_id, type, params).
pyutil::Ref send(RuntimeData& rt, PyObject* self, PyObject* tree_id, const pyutil::Ref& type, PyObject* params) {
    // The engine's own _send_command is done in place: its arguments are ours, of its kinds.
    if (is_own(rt, self, OwnMethod::send_command))
        return pyutil::Ref::steal(send_command(rt, self, tree_id, type.get(), params));
    PyObject* name = rt.names.m_send_command.get();
    return params ? pyutil::call_method(self, name, tree_id, type.get(), params)
                  : pyutil::call_method(self, name, tree_id, type.get());
}

// Sends the command and passes the value on, checked against `kind` when given.
PyObject* send_checked(RuntimeData& rt, PyObject* self, PyObject* tree_id, const pyutil::Ref& type, PyObject* params,
                       const Kind* kind) {
    pyutil::Ref value = send(rt, self, tree_id, type, params);
    if (!value || (kind && !check_result(value.get(), *kind))) return nullptr;
    return value.release();
}

PyObject* send_discarding(RuntimeData& rt, PyObject* self, PyObject* tree_id, const pyutil::Ref& type,
                          PyObject* params) {
    if (!send(rt, self, tree_id, type, params)) return nullptr;
    Py_RETURN_NONE;
}

// send_checked takes the kind by pointer, with null for "any", so the kinds need objects whose
// address can be taken.
constexpr Kind kInt = Kind::int_;
constexpr Kind kList = Kind::list;
constexpr Kind kDict = Kind::dict;

}  // namespace

// The answer goes back unchecked, as no kind is given. As in the methods below, a[0] is the engine
// and the caller's arguments follow from a[1].
PyObject* m_tick_once(RuntimeData& rt, PyObject* const* a) {
    if (!check_arg(a[1], "tree_id", Kind::str)) return nullptr;
    return send_checked(rt, a[0], a[1], rt.names.cmd_tick_once, nullptr, nullptr);
}

// The whole loop is one command with one answer, which must be an int. It is one of the two
// commands that interrupt_loop can end early for a stop.
PyObject* m_tick_until_failure(RuntimeData& rt, PyObject* const* a) {
    if (!check_arg(a[1], "tree_id", Kind::str)) return nullptr;
    return send_checked(rt, a[0], a[1], rt.names.cmd_tick_until_failure, nullptr, &kInt);
}

// The other command that is_tick_loop recognises, so a stop needn't wait for success here either.
PyObject* m_tick_until_success(RuntimeData& rt, PyObject* const* a) {
    if (!check_arg(a[1], "tree_id", Kind::str)) return nullptr;
    return send_checked(rt, a[0], a[1], rt.names.cmd_tick_until_success, nullptr, &kInt);
}

PyObject* m_tick_n_times(RuntimeData& rt, PyObject* const* a) {
    if (!check_arg(a[1], "tree_id", Kind::str) || !check_arg(a[2], "n", Kind::int_)) return nullptr;
    pyutil::Ref params = pyutil::Ref::steal(PyDict_New());
    if (!params || PyDict_SetItem(params.get(), rt.names.n.get(), a[2]) < 0) return nullptr;
    return send_checked(rt, a[0], a[1], rt.names.cmd_tick_n_times, params.get(), &kList);
}

// A method that replaces _send_command may return anything, so the dict is checked here and not
// taken for granted.
PyObject* m_get_tree_status(RuntimeData& rt, PyObject* const* a) {
    if (!check_arg(a[1], "tree_id", Kind::str)) return nullptr;
    return send_checked(rt, a[0], a[1], rt.names.cmd_get_status, nullptr, &kDict);
}

PyObject* m_get_blackboard_data(RuntimeData& rt, PyObject* const* a) {
    if (!check_arg(a[1], "tree_id", Kind::str) || !check_arg(a[2], "key", Kind::str)) return nullptr;
    pyutil::Ref params = pyutil::Ref::steal(PyDict_New());
    if (!params || PyDict_SetItem(params.get(), rt.names.key.get(), a[2]) < 0) return nullptr;
    return send_checked(rt, a[0], a[1], rt.names.cmd_get_blackboard_data, params.get(), nullptr);
}

PyObject* m_set_blackboard_data(RuntimeData& rt, PyObject* const* a) {
    if (!check_arg(a[1], "tree_id", Kind::str) || !check_arg(a[2], "key", Kind::str)) return nullptr;
    pyutil::Ref params = pyutil::Ref::steal(PyDict_New());
    if (!params || PyDict_SetItem(params.get(), rt.names.key.get(), a[2]) < 0 ||
        PyDict_SetItem(params.get(), rt.names.value.get(), a[3]) < 0)
        return nullptr;
    return send_discarding(rt, a[0], a[1], rt.names.cmd_set_blackboard_data, params.get());
}

// Takes no key and sends no parameters; the answer must be a dict.
PyObject* m_get_all_blackboard_data(RuntimeData& rt, PyObject* const* a) {
    if (!check_arg(a[1], "tree_id", Kind::str)) return nullptr;
    return send_checked(rt, a[0], a[1], rt.names.cmd_get_all_blackboard_data, nullptr, &kDict);
}

// Returns None once the command has been answered, and null with the error set when the send
// failed.
PyObject* m_reset_tree(RuntimeData& rt, PyObject* const* a) {
    if (!check_arg(a[1], "tree_id", Kind::str)) return nullptr;
    return send_discarding(rt, a[0], a[1], rt.names.cmd_reset, nullptr);
}

}  // namespace kestrun::engine
