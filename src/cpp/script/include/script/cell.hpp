#pragma once

#include <cstdint>
#include <utility>

#include "script/value.hpp"

namespace kestrun::script {

// One variable's storage, shared by every script (and node) that names it. The host
// embeds a cell in each of its blackboard entries, so scripts read and write entries
// directly, with no lookup by name and no call into the host.
struct Cell {
    Value value;                // EMPTY until someone writes the entry
    std::uint64_t version = 0;  // bumped on every write, by a script or by the host
    bool host_stale = false;    // written here since the host last made its own copy
    // The entry exists though nobody wrote it yet: a port of a loaded node names it, and
    // '=' may then assign it (as BehaviorTree.CPP makes the entries of remapped ports
    // when it builds a tree).
    bool declared = false;

    // A write by a script or a native node: the host's copy, if any, is now out of date.
    void set(Value v) {
        value = std::move(v);
        ++version;
        host_stale = true;
    }
    void set_integer(std::int64_t i) {
        value.set_integer(i);
        ++version;
        host_stale = true;
    }
    // Forgets the value and the entry itself (UnsetBlackboard).
    void clear() {
        set(Value());
        declared = false;
    }
};

}  // namespace kestrun::script
