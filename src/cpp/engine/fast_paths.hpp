// What lets a command skip look-ups whose answer has not changed since the last one:
// which of ThreadEngine's methods an instance still resolves to, and the records of
// its trees taken apart. One per runtime.
#pragma once
#include <Python.h>

#include "engine/runtime.hpp"
#include "own_methods.hpp"
#include "record_cache.hpp"
#include "tree_record.hpp"

namespace kestrun::engine {

struct FastPaths {
    OwnMethods methods;
    RecordCache records;
};

std::unique_ptr<FastPaths, FastPathsDeleter> make_fast_paths();
int traverse_fast_paths(const FastPaths* fast, visitproc visit, void* arg);
void clear_fast_paths(FastPaths* fast) noexcept;

inline bool is_own(RuntimeData& rt, PyObject* self, OwnMethod which) noexcept {
    return rt.fast->methods.is_own(self, which);
}

// Remembers what the class defines as its own methods; false with an error set.
bool remember_own_methods(RuntimeData& rt, PyObject* cls);

// _check_tree_exists (the engine's own) and the look-up of the record in one: `trees`
// is read once and the record taken apart, or both come from the cache. False with
// the error set, logged as the existence check logs it for an id that is not held.
bool find_own_tree(RuntimeData& rt, PyObject* self, PyObject* tree_id, pyutil::Ref& trees, TreeRecord& rec);

}  // namespace kestrun::engine
