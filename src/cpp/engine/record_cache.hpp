// A tree's record, taken apart, remembered for as long as nothing it was read from has
// changed: the instance's attributes (so `self.trees` is the same map), the map (so
// `trees[tree_id]` is the same record) and the record (so its parts are the same).
// Each of these is a dict, and CPython gives a dict a version unique in the process
// whenever it changes, so equal versions prove the borrowed pointers below still good.
#pragma once
#include <Python.h>

#include <cstdint>

#include "tree_record.hpp"

namespace kestrun::engine {

class RecordCache {
public:
    // Fills `trees` and `rec` when self's tree `tree_id` is remembered and still valid.
    bool find(PyObject* self, PyObject* tree_id, pyutil::Ref& trees, TreeRecord& rec) noexcept;
    // Remembers what was just read the ordinary way (`trees_name` is "trees"), when
    // every part of it is a dict that keeps a version and self.trees is an instance
    // attribute.
    void remember(PyObject* self, PyObject* trees_name, PyObject* trees, PyObject* tree_id,
                  const TreeRecord& rec) noexcept;
    void clear() noexcept;

private:
    struct Entry {
        PyTypeObject* type = nullptr;   // self's type had no attribute "trees" ...
        unsigned int type_version = 0;  // ... at this version tag
        PyObject* self_dict = nullptr;
        uint64_t self_version = 0;
        PyObject* trees = nullptr;
        uint64_t trees_version = 0;
        pyutil::Ref tree_id;  // by identity (callers keep their id objects), held so it can't be reused
        PyObject* record = nullptr;
        uint64_t record_version = 0;
        PyObject* cond = nullptr;
        PyObject* command = nullptr;
        PyObject* result = nullptr;
        TreeState* state = nullptr;
    };
    static constexpr int kEntries = 64;
    Entry& entry_for(PyObject* tree_id) noexcept {
        return entries_[(reinterpret_cast<uintptr_t>(tree_id) >> 4) % kEntries];
    }
    Entry entries_[kEntries];
};

}  // namespace kestrun::engine
