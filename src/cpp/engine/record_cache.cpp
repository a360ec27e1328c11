#include "record_cache.hpp"

#include "own_methods.hpp"

namespace kestrun::engine {

bool RecordCache::find(PyObject* self, PyObject* tree_id, pyutil::Ref& trees, TreeRecord& rec) noexcept {
    Entry& e = entry_for(tree_id);
    if (e.tree_id.get() != tree_id || !e.record) return false;
    PyTypeObject* type = Py_TYPE(self);
    if (type != e.type || type->tp_version_tag != e.type_version || !(type->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG))
        return false;
    PyObject* dict = instance_dict(self);
    if (dict != e.self_dict || dict_version(dict) != e.self_version || dict_version(e.trees) != e.trees_version ||
        dict_version(e.record) != e.record_version)
        return false;
    trees = pyutil::Ref::borrow(e.trees);
    rec.record = pyutil::Ref::borrow(e.record);
    rec.cond = pyutil::Ref::borrow(e.cond);
    rec.state = e.state;
    rec.command.take(e.command, e.state->made_command.get());
    rec.result.take(e.result, e.state->made_result.get());
    return true;
}

void RecordCache::remember(PyObject* self, PyObject* trees_name, PyObject* trees, PyObject* tree_id,
                           const TreeRecord& rec) noexcept {
    PyTypeObject* type = Py_TYPE(self);
    if (type->tp_getattro != PyObject_GenericGetAttr || !PyDict_CheckExact(trees) ||
        !PyDict_CheckExact(rec.record.get()))
        return;
    // self.trees came from the instance's dict only if the class has no such attribute.
    if (_PyType_Lookup(type, trees_name) || !(type->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG)) return;
    PyObject* dict = instance_dict(self);
    if (!dict || !PyDict_CheckExact(dict) || PyDict_GetItemWithError(dict, trees_name) != trees) {
        PyErr_Clear();
        return;
    }
    const uint64_t self_version = dict_version(dict);
    const uint64_t trees_version = dict_version(trees);
    const uint64_t record_version = dict_version(rec.record.get());
    if (!self_version || !trees_version || !record_version) return;
    Entry& e = entry_for(tree_id);
    e = Entry{type,
              type->tp_version_tag,
              dict,
              self_version,
              trees,
              trees_version,
              pyutil::Ref::borrow(tree_id),
              rec.record.get(),
              record_version,
              rec.cond.get(),
              rec.command.get(),
              rec.result.get(),
              rec.state};
}

void RecordCache::clear() noexcept {
    for (Entry& e : entries_) e = Entry{};
}

}  // namespace kestrun::engine
