// Whether `self.<name>` is, right now, one of ThreadEngine's own methods, so that the
// engine can do that method's work in place instead of calling it through the instance.
//
// What the type resolves a name to is looked up once per version of the type (CPython
// gives a type a new version tag whenever it or one of its bases changes), and the
// instance's own attributes are checked on every call, so a subclass, a patched class
// or a patched instance is seen at once and goes the ordinary way.
#pragma once
#include <Python.h>

#include <cstdint>

#include "pyutil/py_ref.hpp"

namespace kestrun::engine {

enum class OwnMethod { send_command, check_tree_exists, process_command, count_ };

class OwnMethods {
public:
    // Remembers the functions the class defines under these names (new references).
    bool remember(PyObject* cls, PyObject* send_command, PyObject* check_tree_exists, PyObject* process_command);
    // True only when looking the name up on self would find our own function. Never
    // fails: whatever can't be decided cheaply counts as not our own.
    bool is_own(PyObject* self, OwnMethod which) noexcept;
    int traverse(visitproc visit, void* arg) const;
    void clear() noexcept;

private:
    static constexpr int kMethods = static_cast<int>(OwnMethod::count_);
    // Works out what self resolves each name to, and remembers it under the key below.
    void resolve(PyObject* self, PyObject* dict) noexcept;

    pyutil::Ref functions_[kMethods];  // what an unpatched class holds
    pyutil::Ref names_[kMethods];
    // The verdict for the last instance asked about, good while its type keeps its
    // version tag and its dict its version (both change with any change made to them).
    PyTypeObject* type_ = nullptr;  // compared, never used
    unsigned int type_version_ = 0;
    PyObject* dict_ = nullptr;  // compared, never used
    uint64_t dict_version_ = 0;
    bool own_[kMethods] = {};
};

// The instance dict of obj (borrowed, made if the object keeps its attributes inline),
// or null when it has none; never fails.
PyObject* instance_dict(PyObject* obj) noexcept;

// A dict's version: CPython gives every dict a new one, unique in the process, whenever
// it changes; 0 where it does not keep one (then nothing is remembered by it).
uint64_t dict_version(PyObject* dict) noexcept;

}  // namespace kestrun::engine
