#include "fast_paths.hpp"

#include <new>

#include "engine_ops.hpp"

namespace kestrun::engine {

void FastPathsDeleter::operator()(FastPaths* fast) const noexcept { delete fast; }

std::unique_ptr<FastPaths, FastPathsDeleter> make_fast_paths() {
    return std::unique_ptr<FastPaths, FastPathsDeleter>(new (std::nothrow) FastPaths());
}

int traverse_fast_paths(const FastPaths* fast, visitproc visit, void* arg) {
    return fast ? fast->methods.traverse(visit, arg) : 0;
}

void clear_fast_paths(FastPaths* fast) noexcept {
    if (fast) {
        fast->methods.clear();
        fast->records.clear();
    }
}

bool remember_own_methods(RuntimeData& rt, PyObject* cls) {
    const Names& n = rt.names;
    return rt.fast->methods.remember(cls, n.m_send_command.get(), n.m_check_tree_exists.get(),
                                     n.m_process_command.get());
}

bool find_own_tree(RuntimeData& rt, PyObject* self, PyObject* tree_id, pyutil::Ref& trees, TreeRecord& rec) {
    RecordCache& cache = rt.fast->records;
    if (cache.find(self, tree_id, trees, rec)) return true;
    trees = trees_of(rt, self);
    if (!trees) return false;
    if (!PyDict_CheckExact(trees.get())) {
        // Any other mapping gets the two operations the existence check and the look-up are.
        pyutil::Ref exists = pyutil::Ref::steal(check_tree_exists(rt, self, tree_id));
        return exists && lookup_record(rt, trees.get(), tree_id, rec);
    }
    // For a dict, membership and look-up are the same question; a missing id is reported
    // as the existence check reports it.
    if (!lookup_record(rt, trees.get(), tree_id, rec)) return false;
    cache.remember(self, rt.names.trees.get(), trees.get(), tree_id, rec);
    return true;
}

}  // namespace kestrun::engine
