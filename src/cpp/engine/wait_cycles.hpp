// Trees whose actions drive other trees. A worker that is about to block on another
// tree first follows the chain of trees the workers involved are blocked on; when the
// chain comes back to its own tree, waiting would never end, and it is refused instead.
#pragma once
#include <Python.h>

#include "tree_state.hpp"

namespace kestrun::engine {

// For the scope of a command (or a stop) sent to `target`: when the calling thread is
// a tree's worker, that tree is known to be blocked on `target`, unless that would
// close a cycle. Plain callers are never part of a cycle and pass at once.
class WaitingOn {
public:
    WaitingOn(RuntimeData& rt, TreeState& target);
    ~WaitingOn();
    // False when waiting would close a cycle: cycle() then is the message naming it
    // (its trees: "a -> b -> a"), or is empty with an error set when that failed.
    bool entered() const noexcept { return entered_; }
    PyObject* cycle() const noexcept { return cycle_.get(); }
    WaitingOn(const WaitingOn&) = delete;
    WaitingOn& operator=(const WaitingOn&) = delete;

private:
    TreeState* me_ = nullptr;
    TreeState* before_ = nullptr;
    bool entered_ = false;
    pyutil::Ref cycle_;
};

}  // namespace kestrun::engine
