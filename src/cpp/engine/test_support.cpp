// What tests of trees set on the engine for the trees it creates afterwards: the
// substitution rules (kept in `substitution_rules`, a list of (pattern, replacement)
// pairs, given to each new tree's core engine) and the manual clock (`clock`, given to
// each core engine it makes). The core checks and parses both; the engine only keeps them.
#include "engine_methods.hpp"
#include "engine_ops.hpp"
#include "messages.hpp"
#include "tree_worker.hpp"

namespace kestrun::engine {

namespace {

// self.substitution_rules, made when the instance has none (a subclass that skipped __init__).
pyutil::Ref rules_of(RuntimeData& rt, PyObject* self) {
    pyutil::Ref rules = pyutil::Ref::steal(PyObject_GetAttr(self, rt.names.substitution_rules.get()));
    if (rules || !PyErr_ExceptionMatches(PyExc_AttributeError)) return rules;
    PyErr_Clear();
    rules = pyutil::Ref::steal(PyList_New(0));
    if (!rules || PyObject_SetAttr(self, rt.names.substitution_rules.get(), rules.get()) < 0) return pyutil::Ref();
    return rules;
}

// Appends (pattern, replacement) after a core engine of the module's class accepted it,
// so that a bad rule fails here rather than in every tree created later.
bool keep_rule(RuntimeData& rt, PyObject* self, PyObject* pattern, PyObject* replacement) {
    pyutil::Ref engine_class = global(rt, rt.names.SequentialEngine.get());
    pyutil::Ref probe = engine_class ? pyutil::Ref::steal(PyObject_CallNoArgs(engine_class.get())) : pyutil::Ref();
    if (!probe ||
        !pyutil::call_method(probe.get(), rt.names.add_substitution_rule.get(), pattern, replacement))
        return false;
    pyutil::Ref rules = rules_of(rt, self);
    pyutil::Ref entry = rules ? pyutil::Ref::steal(PyTuple_Pack(2, pattern, replacement)) : pyutil::Ref();
    return entry && PyList_Append(rules.get(), entry.get()) == 0;
}

}  // namespace

PyObject* m_add_substitution_rule(RuntimeData& rt, PyObject* const* a) {
    if (!check_arg(a[1], "pattern", Kind::str)) return nullptr;
    if (!keep_rule(rt, a[0], a[1], a[2])) return nullptr;
    Py_RETURN_NONE;
}

PyObject* m_load_substitution_rules(RuntimeData& rt, PyObject* const* a) {
    if (!check_arg(a[1], "json_text", Kind::str)) return nullptr;
    pyutil::Ref engine_class = global(rt, rt.names.SequentialEngine.get());
    pyutil::Ref parsed =
        engine_class ? pyutil::call_method(engine_class.get(), rt.names.parse_substitution_rules.get(), a[1])
                     : pyutil::Ref();
    pyutil::Ref pairs = parsed ? pyutil::Ref::steal(PySequence_Fast(parsed.get(), "rules must be a sequence"))
                               : pyutil::Ref();
    if (!pairs) return nullptr;
    // All parsed before any is kept: a text with a mistake adds nothing.
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(pairs.get()); ++i) {
        PyObject* pair = PySequence_Fast_GET_ITEM(pairs.get(), i);
        if (!PyTuple_Check(pair) || PyTuple_GET_SIZE(pair) != 2) {
            PyErr_SetString(PyExc_TypeError, "parse_substitution_rules must give (pattern, replacement) pairs");
            return nullptr;
        }
        if (!keep_rule(rt, a[0], PyTuple_GET_ITEM(pair, 0), PyTuple_GET_ITEM(pair, 1))) return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject* m_clear_substitution_rules(RuntimeData& rt, PyObject* const* a) {
    pyutil::Ref rules = rules_of(rt, a[0]);
    if (!rules || PyList_SetSlice(rules.get(), 0, PY_SSIZE_T_MAX, nullptr) < 0) return nullptr;
    Py_RETURN_NONE;
}

pyutil::Ref new_core_engine(RuntimeData& rt, PyObject* engine_class, PyObject* owner) {
    pyutil::Ref clock;
    if (owner && owner != Py_None) {
        clock = pyutil::Ref::steal(PyObject_GetAttr(owner, rt.names.clock.get()));
        if (!clock) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return pyutil::Ref();
            PyErr_Clear();
        }
    }
    if (!clock || clock.get() == Py_None) return pyutil::Ref::steal(PyObject_CallNoArgs(engine_class));
    pyutil::Ref args = pyutil::Ref::steal(PyTuple_New(0));
    pyutil::Ref kwargs = args ? pyutil::Ref::steal(PyDict_New()) : pyutil::Ref();
    if (!kwargs || PyDict_SetItem(kwargs.get(), rt.names.clock.get(), clock.get()) < 0) return pyutil::Ref();
    return pyutil::Ref::steal(PyObject_Call(engine_class, args.get(), kwargs.get()));
}

bool apply_substitution_rules(RuntimeData& rt, PyObject* core_engine, PyObject* owner) {
    if (!owner || owner == Py_None) return true;
    pyutil::Ref rules = pyutil::Ref::steal(PyObject_GetAttr(owner, rt.names.substitution_rules.get()));
    if (!rules) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
        PyErr_Clear();
        return true;
    }
    pyutil::Ref entries = pyutil::Ref::steal(PyObject_GetIter(rules.get()));
    if (!entries) return false;
    while (pyutil::Ref entry = pyutil::Ref::steal(PyIter_Next(entries.get()))) {
        if (!PyTuple_Check(entry.get()) || PyTuple_GET_SIZE(entry.get()) != 2) {
            PyErr_SetString(PyExc_TypeError, "substitution_rules holds (pattern, replacement) pairs");
            return false;
        }
        if (!pyutil::call_method(core_engine, rt.names.add_substitution_rule.get(), PyTuple_GET_ITEM(entry.get(), 0),
                                 PyTuple_GET_ITEM(entry.get(), 1)))
            return false;
    }
    return !PyErr_Occurred();
}

}  // namespace kestrun::engine
