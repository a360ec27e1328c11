#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <pybind11/pybind11.h>

#include "observe/tree_observer.hpp"
#include "trace/observation.hpp"

namespace kestrun::core {

namespace py = pybind11;

// Reads the status bytes and tick counters of many trees in one call, with the GIL let
// go, and hands back only the trees that changed since its last read (StatusSampler).
// A monitor of thousands of trees then costs Python work only for what moved.
class StatusSampler {
public:
    // Reads the tree of `observer` from the next read on, under `key` (GIL held).
    void watch(long long key, const TreeObserver& observer);
    void unwatch(long long key);
    // [(key, codes, tick_count, ticking, current, last_tick_began, last_tick_seconds)] for
    // every tree whose statuses or tick counters moved since the last read (each tree once
    // on its first read); codes is one byte a node in uid order (Groot2's: 10 + s for an IDLE
    // node that was s, 0 for one that never ran), None for a tree that has stopped (it is
    // read no more).
    py::list read();
    std::size_t size() const;

private:
    struct Watched {
        long long key;
        std::shared_ptr<TreeObservation> seen;
        std::string codes;
        TreeObservation::TickInfo info{};
        bool read_once = false;
    };
    struct Change {
        long long key;
        bool gone;
        std::string codes;
        TreeObservation::TickInfo info;
    };

    mutable std::mutex lock_;  // taken without the GIL in read(), with it elsewhere
    std::vector<Watched> watched_;
};

void bind_status_sampler(py::module_& module);

}  // namespace kestrun::core
